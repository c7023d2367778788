#include "services/jobs/set_run_service.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "common/errors.h"
#include "common/time_format.h"
#include "runtime/run_log.h"
#include "services/catalog/manifest_refs_cache.h"
#include "services/housekeeping/store_keys.h"
#include "services/jobs/job_backends.h"
#include "services/jobs/jobs_log.h"
#include "services/housekeeping/backup_run_start.h"
#include "services/housekeeping/point_writer_checks.h"
#include "services/housekeeping/set_owner_record.h"
#include "services/jobs/merged_result.h"
#include "services/database/local_db.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/restore_decrypt_guard.h"
#include "services/storage/destination_factory.h"
#include "services/sql/sql_point_chains.h"
#include "services/storage/destination_presence.h"
#include "services/storage/point_writers.h"

namespace corvane {

int SetRunResult::failedDestinations() const {
  return static_cast<int>(std::count_if(destinations.begin(), destinations.end(),
                                        [](const DestinationRun& d) { return !d.succeeded(); }));
}

std::int64_t SetRunResult::failedFiles() const {
  std::int64_t failed = 0;
  for (const DestinationRun& d : destinations) failed += d.result.count(FileStatus::failed);
  return failed;
}

namespace {

std::string labelOf(const std::string& backendName, const std::optional<std::string>& localPath) {
  return backendName + (localPath ? " (" + *localPath + ")" : "");
}

std::string labelOf(const DestinationConfig& destination) {
  const std::optional<std::string>& path = destination.localPath();
  return labelOf(destinationLabel(destination.destination()),
                 path && !path->empty() ? path : std::optional<std::string>());
}


// The request every runner call of this run starts from.
RunnerRequest baseRequest(const BackupSet& set, const SetRunOptions& options) {
  RunnerRequest request;
  request.set = &set;
  request.userId = options.userId;
  request.parallelism = options.parallelism;
  request.performanceMode = options.performanceMode;
  request.diskParallelism = diskParallelismFor(options.performanceMode);
  request.prepared = options.prepared;
  request.destinationCount = set.destinations().size();
  request.cancelToken = options.cancelToken;
  return request;
}

class Road {
 public:
  Road(const BackupSet& set, const SetRunOptions& options, SetRunObserver& obs, const RunnerKind& kind)
      : set_(set), options_(options), obs_(obs), kind_(kind),
        keys_(options.keys ? *options.keys : EncryptionKeyService::instance()),
        buildBackend_(options.buildBackend
                          ? options.buildBackend
                          : BackendBuilderFn([](const DestinationConfig& d, std::shared_ptr<RateLimiter> limiter) {
                              return buildDestinationBackend(d, std::move(limiter));
                            })) {}

  // Before any destination: the set keeps records of its folders from
  // this run on (destination_presence.h).
  // This installation's id is read here, before any runner thread asks for it.
  void begin() {
    DestinationPresence(db(), options_.jobId).noteRunStarting(set_);
    here();
  }

  void runEachDestination(SetRunResult& out) {
    const auto& destinations = set_.destinations();
    const std::size_t count = destinations.size();
    for (std::size_t i = 0; i < count; ++i) {
      DestinationRun run;
      std::shared_ptr<BackupBackend> backend = build(i, run);
      if (!backend) {
        out.destinations.push_back(std::move(run));
        continue;
      }
      obs_.destinationStarting(i, count, run);
      RunnerRequest request = baseRequest(set_, options_);
      request.destinationIndex = i;
      request.destination = &destinations[i];
      request.streamConcurrency = streamConcurrencyFor(destinations[i].destination(), options_.performanceMode);
      request.onProgress = [this, i, count](const RunnerProgress& p) { obs_.progress(i, count, p); };
      const auto t0 = std::chrono::steady_clock::now();
      try {
        requirePresent(i, *backend);
        run.result = kind_.runOne(request, backend);
      } catch (...) {
        fail(run, std::current_exception());
      }
      run.elapsedMs = millisecondsSince(t0);
      finish(run, *backend);
      out.destinations.push_back(std::move(run));
      // A cancelled run stops here: the next runner would only raise again.
      if (options_.cancelToken && options_.cancelToken->isCancelled()) break;
      // A set another installation took over meanwhile is written nowhere more.
      if (const std::optional<std::string> refusal = takenOverRefusalSeen()) {
        for (std::size_t later = i + 1; later < count; ++later) {
          out.destinations.push_back(refused(later, *refusal));
          obs_.destinationFinished(out.destinations.back());
        }
        break;
      }
    }
  }

  // The refusal of a set another installation took over, decided before any
  // destination is written, by the account and the owner records on the
  // set's destinations (set_owner_record.h) together (decideSetOwner): when
  // either says another installation runs the set (the account when it can
  // be asked), every destination carries the refusal and the set becomes
  // another device's here; when a record says so and the account does not
  // (a take-over cut short there), every destination is refused and the set
  // stays this machine's. A destination whose record cannot be read is
  // refused on its own, before its runner starts (requirePresent). True
  // when the run was refused.
  bool refuseTakenOverSet(SetRunResult& out) {
    std::optional<SetOwnerRecord> record;
    std::string recordWhere;
    lookAtEachDestination("owner record", [&](std::size_t i, BackupBackend& backend, const std::string& label) {
      const OwnerVerdict verdict = judgeOwnerRecord(backend, options_.userId, set_.id(), ours());
      if (verdict.takenOver) {
        record = verdict.takenOver;
        recordWhere = label;
      } else if (verdict.unknown) {
        ownerUnknown_[i] = ownerUnknownRefusal(backend, label, *verdict.unknown);
        logJobs("SetRunService: the owner record of set " + set_.id() + " on " + label +
                " could not be read before the run: " + verdict.unknown->detail);
      }
      return record.has_value();
    });
    const OwnerDecision decision = decideSetOwner(askAccount(), record);
    switch (decision.verdict) {
      case OwnerDecision::Verdict::runHere:
        return false;
      case OwnerDecision::Verdict::takenOver:
        giveUp(*decision.owner);
        refuseEveryDestination(decision.fromAccount ? takenOverRefusalByAccount(set_.name(), *decision.owner)
                                                    : takenOverRefusal(set_.name(), *decision.owner, recordWhere),
                               out);
        return true;
      case OwnerDecision::Verdict::disputed:
        refuseEveryDestination(disputedOwnerRefusal(set_.name(), *decision.owner, recordWhere), out);
        return true;
    }
    return false;
  }

  // What the account says of who runs the set; nothing known without a way
  // to ask it.
  AccountOwnerLook askAccount() {
    if (!options_.accountOwner) return {};
    try {
      return options_.accountOwner(set_.id(), ours());
    } catch (const std::exception& e) {
      logJobs("SetRunService: the account was not asked who runs set " + set_.id() + ": " + e.what());
      return {};
    }
  }

  // Builds each destination's backend in turn for a look before the run and
  // hands it to `look` (index, backend, label) until that answers true. A
  // destination that cannot be built or looked at is passed over here: its
  // own run says what is wrong with it.
  template <class Look>
  void lookAtEachDestination(const std::string& what, Look look) {
    for (std::size_t i = 0; i < set_.destinations().size(); ++i) {
      DestinationRun probe;
      try {
        std::shared_ptr<BackupBackend> backend = build(i, probe, false);
        if (!backend) continue;
        if (look(i, *backend, probe.label)) return;
      } catch (const std::exception& e) {
        logJobs("SetRunService: the " + what + " of set " + set_.id() + " on " + probe.label +
                " could not be looked at before the run: " + e.what());
      }
    }
  }

  // The refusal of a set another writer stores into, decided before any
  // destination is written (point_writers.h): a point on one of its
  // destinations that another copy of this installation stored (a cloned
  // machine), or that another installation stored under this set's id.
  // Every destination then carries the refusal. True when the run was
  // refused.
  bool refuseForeignPoints(SetRunResult& out) {
    const std::optional<PointsWritten> journal = PointJournal(db()).read(set_.id());
    if (!journal) return false;
    std::optional<std::string> refusal;
    lookAtEachDestination("restore points", [&](std::size_t, BackupBackend& backend, const std::string& label) {
      const auto foreign = foreignPointsOn(backend, options_.userId, set_.id(), journal, ours());
      if (!foreign || foreign->empty()) return false;
      refusal = foreignPointRefusal(set_.name(), label, foreign->front(), foreign->size());
      return true;
    });
    if (!refusal) return false;
    refuseEveryDestination(*refusal, out);
    return true;
  }

  // Every destination of the set carries `refusal`; none is written.
  void refuseEveryDestination(const std::string& refusal, SetRunResult& out) {
    logJobs("SetRunService: set " + set_.id() + " refused on every destination: " + refusal);
    for (std::size_t i = 0; i < set_.destinations().size(); ++i) {
      out.destinations.push_back(refused(i, refusal));
      obs_.destinationFinished(out.destinations.back());
    }
  }

  // After the runners: a take-over that a runner met just before its
  // manifest (the set's owner record read once more, its store lock held)
  // makes the set another device's here, when the record still says so.
  void followTakeOverSeenByRuns() {
    std::optional<std::size_t> where;
    {
      std::lock_guard lock(takenOverMu_);
      where = takenOverAt_;
    }
    if (!where) return;
    try {
      DestinationRun probe;
      std::shared_ptr<BackupBackend> backend = build(*where, probe, false);
      if (!backend) return;
      const OwnerVerdict verdict = judgeOwnerRecord(*backend, options_.userId, set_.id(), ours());
      const OwnerDecision decision = verdict.takenOver ? decideSetOwner(askAccount(), verdict.takenOver)
                                                       : OwnerDecision{};
      if (decision.verdict == OwnerDecision::Verdict::takenOver) {
        giveUp(*decision.owner);
      } else if (decision.verdict == OwnerDecision::Verdict::disputed) {
        logJobs("SetRunService: the owner record of set " + set_.id() + " on " + probe.label +
                " names another installation while the account names this one; the set stays this machine's");
      } else {
        logJobs("SetRunService: the owner record of set " + set_.id() + " on " + probe.label +
                " no longer names another installation; the set stays this machine's");
      }
    } catch (const std::exception& e) {
      logJobs("SetRunService: the owner record of set " + set_.id() + " could not be read again: " + e.what());
    }
  }

  // The refusal to store plaintext, decided for the whole run before any
  // destination is written: in a run without a data key, one destination
  // showing that the set is encrypted refuses every destination, a new or
  // emptied folder included (its own look would find nothing to refuse).
  // True when the run was refused; each destination then carries the
  // refusal. What the look found in clear is handed to each destination's
  // own run, which does not read it again (looks_).
  bool refuseClearTextForTheSet(SetRunResult& out) {
    if (keys_.encryptor() || (keys_.isConfigured() && !keys_.isUnlocked())) return false;
    looks_.assign(set_.destinations().size(), EncryptedSetLook{});
    std::optional<std::string> refusal;
    lookAtEachDestination("store", [&](std::size_t i, BackupBackend& backend, const std::string& label) {
      RunLogger quiet(nullptr, "", systemClock());
      looks_[i] = encryptedSetLook(backend, options_.userId, set_.id(), label, quiet);
      refusal = looks_[i].refusal;
      return refusal.has_value();
    });
    if (!refusal) return false;
    refuseEveryDestination(*refusal, out);
    return true;
  }

  void runAllDestinations(SetRunResult& out) {
    const auto& destinations = set_.destinations();
    const std::size_t count = destinations.size();
    std::vector<DestinationRun> runs(count);
    std::vector<std::shared_ptr<BackupBackend>> backends(count);
    std::vector<DestinationTarget> targets;
    for (std::size_t i = 0; i < count; ++i) {
      backends[i] = build(i, runs[i]);
      if (!backends[i]) continue;
      try {
        requirePresent(i, *backends[i]);
      } catch (...) {
        fail(runs[i], std::current_exception());
        obs_.destinationFinished(runs[i]);
        continue;
      }
      DestinationTarget target;
      target.index = i;
      target.destination = &destinations[i];
      target.backend = backends[i];
      target.label = runs[i].label;
      target.streamConcurrency = streamConcurrencyFor(destinations[i].destination(), options_.performanceMode);
      target.onProgress = [this, i, count](const RunnerProgress& p) { obs_.progress(i, count, p); };
      targets.push_back(std::move(target));
      obs_.destinationStarting(i, count, runs[i]);
    }
    if (!targets.empty()) {
      const auto t0 = std::chrono::steady_clock::now();
      std::vector<RunnerResult> results;
      std::exception_ptr error;
      try {
        results = kind_.runAll(baseRequest(set_, options_), targets);
      } catch (...) {
        error = std::current_exception();
      }
      const std::int64_t elapsed = millisecondsSince(t0);
      for (std::size_t k = 0; k < targets.size(); ++k) {
        DestinationRun& run = runs[targets[k].index];
        run.elapsedMs = elapsed;
        if (error) {
          fail(run, error);
        } else if (k < results.size()) {
          run.result = std::move(results[k]);
        } else {
          run.result = failedRunnerResult(run.label + ": the runner returned no result for this destination");
        }
        finish(run, *targets[k].backend);
      }
    }
    for (DestinationRun& run : runs) out.destinations.push_back(std::move(run));
  }

 private:
  // The destination's backend with a limiter of its own, so one slow
  // destination does not eat the budget of the next; null (the run failed)
  // when it cannot be built and the option lets the run go on.
  std::shared_ptr<BackupBackend> build(std::size_t i, DestinationRun& run, bool reportFailure = true) {
    const DestinationConfig& destination = set_.destinations()[i];
    run.index = i;
    if (destination.localPath() && !destination.localPath()->empty()) run.localPath = destination.localPath();
    try {
      std::shared_ptr<BackupBackend> backend =
          buildBackend_(destination, resolveUploadLimiter(set_, options_.applicationMbps));
      // The run's uploads stop when it is cancelled, not only its runner's
      // steps: a pack held back by a limit would otherwise go on for minutes.
      backend->setCancelToken(options_.cancelToken);
      // The runner's progress counts the bytes that reached the destination.
      backend->setUploadMeter(std::make_shared<UploadMeter>());
      run.backendName = backend->name();
      run.label = labelOf(run.backendName, run.localPath);
      // Just before the run's manifest (its store lock held since before
      // its catalog load): the set's owner record read once more, so that a
      // take-over made while the run went on stores no point of this
      // machine's among the new owner's. Then a folder records that the set
      // stores points there (a runner's own thread: a database of its own).
      backend->setBeforeManifest([this, i, label = run.label, raw = backend.get()] {
        requireStillRunHere(i, *raw, label);
        LocalDb db;
        DestinationPresence(db).recordStoring(set_, set_.destinations()[i]);
      });
      // Each point this machine stores is in its journal before it exists,
      // and names its installation beside it once it does (point_writers.h).
      backend->setManifestKeyHooks(
          [this](const std::string& key) {
            LocalDb db;
            PointJournal(db).noteWriting(set_.id(), key);
          },
          [this, label = run.label, raw = backend.get()](const std::string& key) {
            if (here_) markPointWriter(*raw, label, key, *here_);
          });
      // What the look before the run found in clear here, which the runner
      // does not read again.
      if (i < looks_.size()) handClearTextLook(*backend, looks_[i]);
      return backend;
    } catch (...) {
      if (!reportFailure) return nullptr;
      if (options_.buildFailureEndsRun) throw;
      run.error = std::current_exception();
      run.backendName = destinationLabel(destination.destination());
      run.label = labelOf(run.backendName, run.localPath);
      run.result = failedRunnerResult(run.label + ": " + exceptionWhat(run.error));
      logJobs("SetRunService: destination " + run.label + " of set " + set_.id() +
              " not built: " + exceptionWhat(run.error));
      obs_.destinationFinished(run);
      return nullptr;
    }
  }

  // A folder destination that has gone missing (a drive not connected) is
  // refused before the runner writes anything to it (destination_presence.h).
  void requirePresent(std::size_t i, BackupBackend& backend) {
    if (auto unknown = ownerUnknown_.find(i); unknown != ownerUnknown_.end()) std::rethrow_exception(unknown->second);
    DestinationPresence(db(), options_.jobId).require(set_, set_.destinations()[i], backend, options_.userId);
  }

  // The refusal of a destination whose owner record could not be read
  // before the run (its read failed, or what it read is no owner record).
  // The set's store is listed first: a destination that does not answer
  // that either is refused in its own words (a refused key, a server that
  // is not the storage service, a folder that cannot be opened), as the run
  // itself would have been.
  std::exception_ptr ownerUnknownRefusal(BackupBackend& backend, const std::string& label, const OwnerLook& look) {
    const KeyListing listing = backend.listGuarded("users/" + options_.userId + "/sets/" + set_.id() + "/packs/");
    if (!listing.complete && listing.error) return listing.error;
    if (!listing.complete) {
      return std::make_exception_ptr(
          StateError(unansweredText(backend.name(), "the listing of this set's backups", listing.detail)));
    }
    return std::make_exception_ptr(StateError(ownerUnknownText(label, look)));
  }

  // This installation's id as the database's folder holds it; none when
  // it has none (then any owner record is another installation's). Read
  // once, on the run's thread (begin()).
  const std::optional<std::string>& here() {
    if (!hereRead_) {
      hereRead_ = true;
      if (options_.installation) {
        here_ = options_.installation;
        ours_ = options_.installations;
        ours_.insert(*here_);
        return here_;
      }
      try {
        here_ = db().installation();
        ours_ = db().installations();
      } catch (const std::exception& e) {
        logJobs(std::string("SetRunService: this installation's id could not be read: ") + e.what());
      }
    }
    return here_;
  }
  // This installation's id with its earlier ones: an owner record or a
  // point naming any of them is this installation's.
  const std::set<std::string>& ours() {
    here();
    return ours_;
  }

  // A runner's thread, before its manifest: raises when the set's owner
  // record there names another installation, or cannot be read.
  void requireStillRunHere(std::size_t i, BackupBackend& backend, const std::string& label) {
    const OwnerVerdict verdict = judgeOwnerRecord(backend, options_.userId, set_.id(), ours_);
    if (verdict.unknown) throw StateError(ownerUnknownText(label, *verdict.unknown));
    if (!verdict.takenOver) return;
    const std::string refusal = takenOverRefusal(set_.name(), *verdict.takenOver, label);
    logJobs("SetRunService: set " + set_.id() + " on " + label + ": " + refusal);
    {
      std::lock_guard lock(takenOverMu_);
      if (!takenOverAt_) {
        takenOverAt_ = i;
        takenOverRefusal_ = refusal;
      }
    }
    throw SetTakenOverError(refusal, *verdict.takenOver);
  }

  std::optional<std::string> takenOverRefusalSeen() {
    std::lock_guard lock(takenOverMu_);
    return takenOverRefusal_;
  }

  // The result of destination i refused as a whole with `refusal`.
  DestinationRun refused(std::size_t i, const std::string& refusal) const {
    const DestinationConfig& destination = set_.destinations()[i];
    DestinationRun run;
    run.index = i;
    if (destination.localPath() && !destination.localPath()->empty()) run.localPath = destination.localPath();
    run.backendName = destinationLabel(destination.destination());
    run.label = labelOf(run.backendName, run.localPath);
    run.result = failedRunnerResult(refusal);
    return run;
  }

  // The set becomes another device's here, noted as taken over, as the
  // synchronisation does when the account says so.
  void giveUp(const SetOwnerRecord& record) {
    SystemTime parsed;
    const std::string at = parseIsoString(record.takenOverAt, parsed)
                               ? record.takenOverAt
                               : utcIsoString(std::chrono::system_clock::now());
    try {
      if (db().giveUpSetTakenOver(set_.id(), at, record.deviceId)) {
        logJobs("SetRunService: \"" + set_.name() + "\" (" + set_.id() + ") was taken over by " + record.ownerText() +
                " (installation " + record.installation + ") at " + at + "; this machine no longer runs it");
      }
    } catch (const std::exception& e) {
      logJobs("SetRunService: set " + set_.id() + " could not be recorded as another device's: " + e.what());
    }
  }

  LocalDb& db() {
    if (!db_) db_.emplace();
    return *db_;
  }

  void fail(DestinationRun& run, std::exception_ptr error) {
    run.error = std::move(error);
    run.result = failedRunnerResult(run.label + ": " + exceptionWhat(run.error));
    logJobs("SetRunService: " + run.label + " failed for set " + set_.id() + ": " + exceptionWhat(run.error));
  }

  void finish(DestinationRun& run, BackupBackend& backend) {
    obs_.destinationFinished(run);
    // A point this run stored while it failed is marked before retention
    // looks, so it never takes the place of a complete one; unmarked, it
    // is not pruned for.
    if (!markIfIncomplete(run, backend)) return;
    if (!run.succeeded()) return;
    DestinationPresence(db()).recordStored(set_, set_.destinations()[run.index], backend, options_.userId);
    // Retention and collection delete points and packs: never in a set
    // another installation took over since the run stored its point (its
    // record read once more), nor when the record cannot be read.
    if (!mayCleanUp(run, backend)) return;
    GcOptions gc = options_.gcOptions;
    // Collection must read encrypted manifests, or it skips the sweep; while
    // a key rotation is open, those it has not moved are under its other key.
    std::shared_ptr<AesGcmEncryptor> encryptor = keys_.encryptor();
    if (!gc.encryptor) gc.encryptor = encryptor.get();
    const std::shared_ptr<AesGcmEncryptor> rotationOther = planDecryptWithActiveKey(keys_).fallback;
    if (!gc.fallback && gc.encryptor == encryptor.get()) gc.fallback = rotationOther.get();
    // The run recorded its manifest's references there; the collection
    // reads only the manifests that are not recorded (or changed).
    if (!gc.refsCacheFolder) {
      try {
        gc.refsCacheFolder = ManifestRefsCache::defaultFolder();
      } catch (const std::exception& e) {
        logJobs(std::string("SetRunService: no manifest references cache: ") + e.what());
      }
    }
    // Retention keeps the points under an earlier key of this machine's.
    const HeldKeyNames held = heldKeyNamesOf(keys_);
    // While a key rotation is open, the points it has not moved yet open
    // with the previous key.
    std::unique_ptr<AesGcmEncryptor> previous;
    if (std::optional<SecretBytes> key = keys_.previousDek()) previous = createAesGcmEncryptor(key->span());
    run.cleanup = SetRunService::cleanUp(
        backend, set_, options_.userId, gc, [this, &run](CleanupStep step) { obs_.cleanupStarting(run, step); },
        options_.mayCollect, &held,
        [this, &run, &backend](const std::vector<std::string>& keys) { forgetPruned(run, backend, keys); },
        run.result.manifestKey.empty() ? std::nullopt : std::optional<std::string>(run.result.manifestKey),
        previous.get(),
        [this, &run] { return DestinationPresence(db()).recordedPoints(set_, set_.destinations()[run.index]); });
    warnOfLackingPoints(run);
    obs_.cleanupFinished(run, *run.cleanup);
  }

  // Points retention kept because the store lacks their data (a pack
  // lost): the run stored its own point, but says that those no longer
  // restore, so it is no plain success.
  void warnOfLackingPoints(DestinationRun& run) {
    if (!run.cleanup->prune || run.cleanup->prune->lackingContent.empty()) return;
    const std::string warning =
        lackingContentWarning(run.cleanup->prune->lackingContent, run.label, SetRunService::retentionCount(set_));
    logJobs("SetRunService: set " + set_.id() + ": " + warning);
    run.cleanup->warnings.push_back(warning);
    RunnerResult& result = run.result;
    result.warning = true;
    result.errorMessage = result.errorMessage ? *result.errorMessage + " " + warning : warning;
  }

  bool mayCleanUp(const DestinationRun& run, BackupBackend& backend) {
    const OwnerVerdict verdict = judgeOwnerRecord(backend, options_.userId, set_.id(), ours_);
    if (verdict.mayStore()) return true;
    const std::string why = verdict.takenOver ? takenOverRefusal(set_.name(), *verdict.takenOver, run.label)
                                              : ownerUnknownText(run.label, *verdict.unknown);
    logJobs("SetRunService: no retention or collection of set " + set_.id() + " on " + run.label + ": " + why);
    if (verdict.takenOver) {
      std::lock_guard lock(takenOverMu_);
      if (!takenOverAt_) {
        takenOverAt_ = run.index;
        takenOverRefusal_ = why;
      }
    }
    return false;
  }

  // Before retention deletes these points: they leave this machine's record
  // of the destination's points and an open key rotation's plan, so that
  // neither waits for a point deleted on purpose. Raises (and retention then
  // deletes nothing) when the database does.
  void forgetPruned(const DestinationRun& run, BackupBackend& backend, const std::vector<std::string>& keys) {
    DestinationPresence(db()).forgetPoints(set_, set_.destinations()[run.index], keys);
    db().dropDekRotationManifests(set_.id(), keys);
    PointJournal(db()).forget(set_.id(), keys);
    removePointWriters(backend, keys, ours_);
  }

  // True when retention may run after this destination's run: its point is
  // complete, or it is marked as the point of a failed run.
  bool markIfIncomplete(const DestinationRun& run, BackupBackend& backend) {
    const RunnerResult& result = run.result;
    const std::int64_t failed = result.count(FileStatus::failed);
    if (result.manifestKey.empty() || (result.success && failed == 0)) return true;
    const std::string marker = incompletePointMarkerKey(result.manifestKey);
    if (marker.empty()) return true;  // not a point retention counts
    // No error text: it names files, and the marker is stored in the clear
    // even for an encrypted set.
    const std::string body = Json{{"manifest", result.manifestKey}, {"failed_items", failed}}.dump();
    try {
      if (backend.put(marker, toBytes(body))) return true;
      logJobs("SetRunService: the failed run's point " + result.manifestKey + " of set " + set_.id() +
              " could not be marked on " + run.label + "; retention skipped");
    } catch (const std::exception& e) {
      logJobs("SetRunService: the failed run's point " + result.manifestKey + " of set " + set_.id() +
              " could not be marked on " + run.label + " (" + e.what() + "); retention skipped");
    }
    return false;
  }

  const BackupSet& set_;
  const SetRunOptions& options_;
  SetRunObserver& obs_;
  const RunnerKind& kind_;
  EncryptionKeyService& keys_;
  BackendBuilderFn buildBackend_;
  std::optional<LocalDb> db_;
  std::optional<std::string> here_;
  std::set<std::string> ours_;
  bool hereRead_ = false;
  // Destinations whose owner record could not be read before the run: why.
  std::map<std::size_t, std::exception_ptr> ownerUnknown_;
  // The first destination whose runner met a take-over before its manifest
  // (runner threads write, the run's thread reads).
  std::mutex takenOverMu_;
  std::optional<std::size_t> takenOverAt_;
  std::optional<std::string> takenOverRefusal_;
  // By destination: what the look before the run found there.
  std::vector<EncryptedSetLook> looks_;
};

// The user part of the set's store keys for a run about to store: the one
// the set recorded, else `fallback`, recorded now as the set's own.
std::string storeUserForRun(const BackupSet& set, const std::string& fallback) {
  try {
    LocalDb db;
    return db.claimSetStoreUser(set.id(), set.storeUserIdOr(fallback));
  } catch (const std::exception& e) {
    logJobs("SetRunService: where set " + set.id() + " stores could not be recorded (" + e.what() +
            "); the run stores under " + set.storeUserIdOr(fallback));
    return set.storeUserIdOr(fallback);
  }
}

}  // namespace

BackupSet SetRunService::oneDestinationPerPlace(const BackupSet& set) {
  const std::vector<DestinationConfig>& all = set.destinations();
  std::vector<DestinationConfig> distinct;
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto same = std::find_if(distinct.begin(), distinct.end(),
                             [&](const DestinationConfig& kept) { return storesInSamePlace(kept, all[i]); });
    if (same == distinct.end()) {
      distinct.push_back(all[i]);
      continue;
    }
    const std::size_t first = static_cast<std::size_t>(std::find(all.begin(), all.end(), *same) - all.begin());
    logJobs("SetRunService: destinations " + std::to_string(first + 1) + " (" + labelOf(*same) + ") and " +
            std::to_string(i + 1) + " (" + labelOf(all[i]) + ") of set " + set.id() +
            " store in one place; the run stores there once");
  }
  if (distinct.size() == all.size()) return set;
  return set.copyWith({.destinations = std::move(distinct)});
}

SetRunResult SetRunService::run(const BackupSet& givenSet, const SetRunOptions& options, SetRunObserver* observer) {
  const BackupSet set = oneDestinationPerPlace(givenSet);
  SetRunObserver silent;
  SetRunObserver& obs = observer ? *observer : silent;
  // Without the caller's factory, one of this run's own (no process-wide
  // factory keeps the host of the first run).
  std::optional<RunnerFactory> ownRunners;
  const RunnerFactory& runners = options.runners ? *options.runners : ownRunners.emplace(defaultRunnerFactory());
  const RunnerKind& kind = runners.require(set.backupType());

  const auto runStart = std::chrono::steady_clock::now();
  SetRunResult out;
  // Every step of the run (the runner, retention, collection, the records
  // of the points) stores and reads where the set stored before, whoever
  // is signed in now.
  SetRunOptions resolved = options;
  resolved.userId = storeUserForRun(set, options.userId);
  Road road(set, resolved, obs, kind);
  road.begin();
  if (road.refuseTakenOverSet(out) || road.refuseForeignPoints(out) || road.refuseClearTextForTheSet(out)) {
    // Refused as a whole: nothing was written anywhere.
  } else {
    if (kind.runAll) {
      road.runAllDestinations(out);
    } else {
      road.runEachDestination(out);
    }
    road.followTakeOverSeenByRuns();
  }

  std::vector<const RunnerResult*> results;
  results.reserve(out.destinations.size());
  for (const DestinationRun& d : out.destinations) results.push_back(&d.result);
  out.merged = mergeRunnerResultsOf(results);
  failOnFailedItems(out);
  out.elapsedMs = millisecondsSince(runStart);
  return out;
}

void SetRunService::failOnFailedItems(SetRunResult& run) {
  // A run that left items behind is no success, whoever started it: the job
  // row, the set's last status and every count read the merged result.
  const FileReport* first = nullptr;
  std::int64_t failed = 0;
  for (const DestinationRun& d : run.destinations) {
    for (const FileReport& f : d.result.files) {
      if (f.status != FileStatus::failed) continue;
      if (!first) first = &f;
      ++failed;
    }
  }
  if (failed == 0 || !run.merged.success) return;
  run.merged.success = false;
  run.merged.errorMessage = std::to_string(failed) + (failed == 1 ? " item" : " items") + " failed; the first: " +
                            first->path + ": " + first->error.value_or("failed (see the run log)");
}

CleanupReport SetRunService::cleanUp(BackupBackend& backend, const BackupSet& set, const std::string& userId,
                                     const GcOptions& gcOptions, const std::function<void(CleanupStep)>& beforeStep,
                                     const std::function<bool()>& mayCollect, const HeldKeyNames* held,
                                     const RetentionPruner::BeforeDelete& beforePrune,
                                     const std::optional<std::string>& ownPoint,
                                     AesGcmEncryptor* previousEncryptor,
                                     const std::function<std::set<std::string>()>& recordedPoints) {
  CleanupReport report;
  if (beforeStep) beforeStep(CleanupStep::prune);
  auto t0 = std::chrono::steady_clock::now();
  try {
    // A SQL Server point may need older ones (its full, the logs between).
    std::unique_ptr<PointChains> chains;
    std::optional<std::set<std::string>> expected;
    if (recordedPoints) expected = recordedPoints();
    if (set.backupType() == "sql") chains = std::make_unique<SqlPointChains>();
    report.prune = RetentionPruner::prune(backend, retentionCount(set), set.id(), userId,
                                          RetentionPruner::Options{.held = held,
                                                                   .beforeDelete = beforePrune,
                                                                   .encryptor = gcOptions.encryptor,
                                                                   .previousEncryptor = previousEncryptor,
                                                                   .ownPoint = ownPoint,
                                                                   .chains = chains.get(),
                                                                   .expectedPoints = expected ? &*expected : nullptr,
                                                                   .proveContent = true,
                                                                   .refsCacheFolder = gcOptions.refsCacheFolder});
  } catch (...) {
    report.pruneError = std::current_exception();
    logJobs("SetRunService: retention on " + backend.name() + " for set " + set.id() +
            " raised: " + exceptionWhat(report.pruneError));
  }
  report.pruneMs = millisecondsSince(t0);

  if (mayCollect && !mayCollect()) {
    logJobs("SetRunService: chunk collection on " + backend.name() + " for set " + set.id() +
            " skipped: the run no longer holds the set's run lease");
    return report;
  }
  if (beforeStep) beforeStep(CleanupStep::collect);
  t0 = std::chrono::steady_clock::now();
  try {
    // Asked again: retention forgot the points it deleted.
    GcOptions gc = gcOptions;
    if (recordedPoints) gc.expectedPoints = recordedPoints();
    report.gc = ChunkGarbageCollector::sweep(backend, set.id(), userId, gc);
  } catch (...) {
    report.gcError = std::current_exception();
    logJobs("SetRunService: chunk collection on " + backend.name() + " for set " + set.id() +
            " raised: " + exceptionWhat(report.gcError));
  }
  report.gcMs = millisecondsSince(t0);
  return report;
}

std::int64_t SetRunService::retentionCount(const BackupSet& set) {
  const auto& meta = set.typeMetadata();
  if (meta && meta->is_object()) {
    auto it = meta->find("retain_versions");
    if (it != meta->end()) {
      if (it->is_number_integer()) return it->get<std::int64_t>();
      if (it->is_number()) return static_cast<std::int64_t>(std::trunc(it->get<double>()));
    }
  }
  return 30;
}

int SetRunService::fileWorkerParallelism(const std::optional<std::int64_t>& setting, unsigned processors) {
  const std::int64_t p = processors == 0 ? 1 : processors;
  if (!setting) return static_cast<int>(std::max<std::int64_t>(3, p / 2));
  if (*setting > 0) return static_cast<int>(std::min<std::int64_t>(*setting, 2 * p));
  return 1;
}

}  // namespace corvane
