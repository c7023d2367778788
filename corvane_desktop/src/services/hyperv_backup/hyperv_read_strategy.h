#pragma once
// How the disks of one VM are read: a stopped (off or saved) VM's disks
// where they lie, a running or paused VM's from a VSS shadow copy of each of
// their volumes. The runner picks a strategy per VM, prepares it once before
// any disk, asks pathFor() per disk (from several threads at once when disks
// are read in parallel) and disposes it after the disks, also when prepare
// raised.
//
// prepare() and dispose() run on the runner's thread; pathFor() only reads.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/run_log.h"
#include "services/hyperv/hyperv_types.h"
#include "services/hyperv_backup/hyperv_vss_shadow.h"

namespace corvane {

// A VM refused for reading; what() is
// "HypervReadStrategyRefused(<vm name>: <message>)".
class HypervReadStrategyRefused : public std::runtime_error {
 public:
  HypervReadStrategyRefused(std::string vmName, std::string message);
  const std::string& vmName() const { return vmName_; }
  const std::string& message() const { return message_; }

 private:
  std::string vmName_;
  std::string message_;
};

class HypervReadStrategy {
 public:
  virtual ~HypervReadStrategy() = default;
  virtual void prepare() = 0;
  virtual std::string pathFor(const HypervDiskInfo& disk) const = 0;
  // Never raises; a second call does nothing.
  virtual void dispose() = 0;
  // "direct" or "vss-shadow".
  virtual const char* name() const = 0;
};

class DirectVhdxStrategy final : public HypervReadStrategy {
 public:
  void prepare() override {}
  std::string pathFor(const HypervDiskInfo& disk) const override { return disk.path; }
  void dispose() override {}
  const char* name() const override { return "direct"; }
};

class VssShadowStrategy final : public HypervReadStrategy {
 public:
  VssShadowStrategy(std::vector<HypervDiskInfo> disks, RunLogger& log, VssShadowContext context = {});
  ~VssShadowStrategy() override;
  // One shadow per distinct volume, in disk order. Refuses (before any
  // shadow) a disk without a drive letter, and releases the shadows made so
  // far when one volume cannot be shadowed.
  void prepare() override;
  std::string pathFor(const HypervDiskInfo& disk) const override;
  void dispose() override;
  const char* name() const override { return "vss-shadow"; }

 private:
  std::vector<HypervDiskInfo> disks_;
  RunLogger& log_;
  VssShadowContext context_;
  std::vector<std::pair<std::string, VssShadow>> shadows_;  // by volume root, in insertion order
};

// off, saved: direct; running, paused: shadow copies; unknown: refused with
// "Could not determine power state; please retry or check the agent
// diagnostic log."
std::unique_ptr<HypervReadStrategy> pickReadStrategy(RunLogger& log, HypervPowerState state, const HypervVmInfo& vm,
                                                     const VssShadowContext& context = {});

}  // namespace corvane
