/*
 * Redraws one terminal line in place: the string overload forwards to the callback one, which
 * decides under the lock whether to draw.
 */
#include "cli/progress_line.h"

#include <cstdio>

#include "cli/visible_output.h"
#include "common/visible_text.h"

namespace corvane {

void ProgressLine::update(const std::string& text) {
  update([&text] { return text; });
}

// makeText runs while mu_ is held, so it must not call update or clear on the same object.
void ProgressLine::update(const std::function<std::string()>& makeText) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (shown_ && now - last_ < std::chrono::milliseconds(500)) return;
  shown_ = true;
  last_ = now;
  writeTerminalControl(out_, "\r");
  // A progress line is one line, whatever name it shows.
  out_ << oneLineText(makeText()) << std::flush;
}

void ProgressLine::clear() {
  std::lock_guard lock(mu_);
  writeTerminalControl(out_, "\r");
  out_ << std::string(100, ' ');
  writeTerminalControl(out_, "\r");
  out_ << std::flush;
  shown_ = false;
}

std::string ProgressLine::percent(std::int64_t done, std::int64_t total) {
  // A total of 0 is never divided by; 1 of 3 gives " 33.3%".
  const double value = total < 1 ? 0.0 : static_cast<double>(done) * 100.0 / static_cast<double>(total);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%5.1f%%", value);
  return buf;
}

}  // namespace corvane
