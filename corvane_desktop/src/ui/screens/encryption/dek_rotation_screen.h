#pragma once
// DekRotationScreen: the pushed page that rotates the data key. After its
// first frame it asks for the pass phrase (cancel closes the page, nothing
// begun), then on a worker has the key service begin the rotation and the
// rotation service plan it, and follows the rotation's progress items one
// at a time on the GUI thread (the stream itself runs on a worker; each
// item is posted to the loop). It shows a banner (preparing, rotating,
// halted, complete), the manifest bar, the chunk bar and a detail line, and
// a footer per state: "Abort" while rotating, "Abort & Revert" and "Close
// (Resume Later)" once halted, "Done" once complete; it closes by itself
// 1200 ms after completing. It has no back button. Once closed, the stream
// is stopped at its next item and nothing more is shown. GUI thread.
#include <QtCore/QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/screens/encryption/dek_rotation_rules.h"
#include "ui/widgets/encryption_seams.h"
#include "ui/widgets/page.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace corvane::ui {

class ElidedLabel;
class StatusBanner;

class DekRotationScreen : public Page {
  Q_OBJECT
 public:
  // Waiting after completion before the page closes itself.
  static constexpr std::chrono::milliseconds kCloseDelay{1200};

  // start: authorise and begin a new rotation. resume: go on with the open
  // one (after a restart or a halt); the pass phrase is asked only when the
  // rotation's previous key is not in memory or the window is locked.
  enum class Mode { start, resume };

  explicit DekRotationScreen(PageContext& context, QWidget* parent = nullptr, Mode mode = Mode::start);
  ~DekRotationScreen() override;

  void markClosed();
  bool preparing() const { return preparing_; }
  bool running() const { return running_; }
  bool aborting() const { return aborting_; }
  bool complete() const { return complete_; }
  const std::optional<QString>& error() const { return error_; }
  const std::optional<RotationProgressView>& lastProgress() const { return last_; }
  std::int64_t manifestTotal() const { return total_; }

 private:
  void start();
  void resume();
  void resumeWith(std::optional<std::string> passphrase);
  // Runs `work` (a rotation's stream, given the listener) on a worker and
  // follows its items on the GUI thread.
  void follow(std::function<void(const DekRotationListener&)> work);
  void onItem(const RotationProgressView& item);
  void halt(const QString& error);
  void abort();
  void close();
  void draw();

  EncryptionSeams services_;
  Mode mode_;
  bool preparing_ = true;
  bool running_ = false;
  bool aborting_ = false;
  bool complete_ = false;
  bool closed_ = false;
  std::optional<QString> error_;
  std::optional<RotationProgressView> last_;
  std::int64_t total_ = 0;
  std::int64_t otherDeviceSets_ = 0;  // sets of other devices the rotation leaves out
  // Read by the rotating thread: the stream stops at its next item.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);

  StatusBanner* banner_ = nullptr;
  QLabel* manifestLine_ = nullptr;
  QProgressBar* overall_ = nullptr;
  QProgressBar* chunks_ = nullptr;
  ElidedLabel* detail_ = nullptr;
  QLabel* otherDevices_ = nullptr;
  QPushButton* abort_ = nullptr;
  QPushButton* abortRevert_ = nullptr;
  QPushButton* resumeLater_ = nullptr;
  QPushButton* done_ = nullptr;
};

// Pushes the page titled "Rotating Encryption Key"; `onClosed` runs once it is closed.
DekRotationScreen* openDekRotation(PageContext& context, std::function<void()> onClosed = {},
                                   DekRotationScreen::Mode mode = DekRotationScreen::Mode::start);

}  // namespace corvane::ui
