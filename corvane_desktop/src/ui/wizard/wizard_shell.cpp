/*
 * Builds the dialog's widgets once in the constructor; after that, render copies the owner's frame
 * and brings the rail, pages, buttons and tab order in line with it. Clicks read the stored copy,
 * and those that move or finish only call the owner back, so a new step shows when the owner
 * renders again. Saving, cancelling and closing share one flag, which keeps the dialog from ending
 * twice. Until a frame with steps has been rendered, Next, Back and the rail do nothing.
 */
#include "ui/wizard/wizard_shell.h"

#include <QtGui/QCloseEvent>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "ui/platform/presenter.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/spinner.h"
#include "ui/wizard/wizard_rail.h"

namespace corvane::ui {

namespace {

// The orientation is the way the line runs: Horizontal fixes the height at 1 pixel and leaves the
// width to the layout, Vertical the reverse.
QFrame* divider(Qt::Orientation orientation) {
  auto* line = new QFrame;
  line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(AppTheme::border().name()));
  if (orientation == Qt::Horizontal)
    line->setFixedHeight(1);
  else
    line->setFixedWidth(1);
  return line;
}

QLabel* colouredLabel(const QString& text, int px, QFont::Weight weight, const QColor& colour) {
  auto* label = textLabel(text, px, weight);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour.name()));
  return label;
}

// The body's scrolling area: the body fills its width and scrolls down.
QScrollArea* scroller() {
  auto* area = new QScrollArea;
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  // Keeps the area itself out of the Tab order, so Tab goes from the rail straight to the body's
  // own controls.
  area->setFocusPolicy(Qt::NoFocus);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A palette, not a style sheet: a sheet on the viewport would paint every
  // widget of the body white, tinted tiles included.
  QPalette white = area->palette();
  white.setColor(QPalette::Window, Qt::white);
  area->setPalette(white);
  area->viewport()->setPalette(white);
  area->viewport()->setAutoFillBackground(true);
  return area;
}

}  // namespace

WizardShell::WizardShell(AppStateBridge& bridge, const QString& objectName, const QString& title,
                         const QString& subtitle, const QString& icon, const QString& finishLabel, QWidget* parent)
    : QDialog(parent), bridge_(bridge), finishLabel_(finishLabel) {
  // The name is set first because the build methods read it back to name their own widgets; set
  // later, those names would start with a bare dot.
  setObjectName(objectName);
  setWindowTitle(title);
  setAccessibleName(title);
  setAccessibleDescription(subtitle);
  setStyleSheet(QStringLiteral("QDialog#%1 { background: white; }").arg(objectName.section(QLatin1Char('.'), 0, 0)));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  outer->addLayout(buildHeader(title, subtitle, icon));
  outer->addWidget(divider(Qt::Horizontal));
  outer->addLayout(buildMiddle(), 1);
  outer->addWidget(divider(Qt::Horizontal));
  outer->addLayout(buildActions());
}

// The icon, the title and subtitle, and the close button.
QHBoxLayout* WizardShell::buildHeader(const QString& title, const QString& subtitle, const QString& icon) {
  const QString objectName = this->objectName();
  auto* header = new QHBoxLayout;
  header->setContentsMargins(20, 16, 16, 16);
  header->setSpacing(spacing::m);
  auto* iconBox = new QLabel;
  iconBox->setFixedSize(40, 40);
  iconBox->setAlignment(Qt::AlignCenter);
  iconBox->setPixmap(iconPixmap(icon, 22, AppTheme::brand()));
  // The alpha of 28 out of 255 gives a tint of about 11 percent.
  iconBox->setStyleSheet(QStringLiteral("background: rgba(6,96,193,28); border-radius: 10px;"));
  iconBox->setAccessibleName(icon);
  header->addWidget(iconBox);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* titleLabel = colouredLabel(title, 16, QFont::Bold, AppTheme::ink());
  titleLabel->setObjectName(objectName + QStringLiteral(".title"));
  titles->addWidget(titleLabel);
  auto* subtitleLabel = colouredLabel(subtitle, 12, QFont::Normal, AppTheme::muted());
  subtitleLabel->setWordWrap(true);
  titles->addWidget(subtitleLabel);
  header->addLayout(titles, 1);
  close_ = new QToolButton;
  close_->setObjectName(objectName + QStringLiteral(".close"));
  close_->setToolTip(QStringLiteral("Cancel"));
  close_->setAccessibleName(QStringLiteral("Cancel"));
  close_->setIcon(QIcon(iconPixmap(QStringLiteral("close"), 20, AppTheme::muted())));
  close_->setIconSize(QSize(20, 20));
  close_->setAutoRaise(true);
  close_->setFocusPolicy(Qt::StrongFocus);
  connect(close_, &QToolButton::clicked, this, [this] { cancel(); });
  header->addWidget(close_, 0, Qt::AlignTop);
  return header;
}

// The rail of steps, a divider, and the step's title over its body.
QHBoxLayout* WizardShell::buildMiddle() {
  const QString objectName = this->objectName();
  auto* middle = new QHBoxLayout;
  middle->setSpacing(0);
  auto* railFrame = new QFrame;
  railFrame->setObjectName(objectName + QStringLiteral(".rail"));
  railFrame->setFixedWidth(200);
  // A selector reads a dot as the start of a class, so "testWizard.rail" has to be written
  // "testWizard\.rail". The replace works on the copy that objectName() returns, so the widget
  // keeps its real name.
  railFrame->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: none; }")
                               .arg(railFrame->objectName().replace(QLatin1Char('.'), QLatin1String("\\.")),
                                    AppTheme::surface().name()));
  railFrame->setAutoFillBackground(true);
  QPalette railPal = railFrame->palette();
  railPal.setColor(QPalette::Window, AppTheme::surface());
  railFrame->setPalette(railPal);
  rail_ = new QVBoxLayout(railFrame);
  rail_->setContentsMargins(spacing::m, spacing::l, spacing::m, spacing::l);
  rail_->setSpacing(spacing::xs);
  // The stretch stays the last entry: render inserts the items before it, which keeps them packed
  // at the top.
  rail_->addStretch(1);
  middle->addWidget(railFrame);
  middle->addWidget(divider(Qt::Vertical));
  auto* content = new QVBoxLayout;
  content->setContentsMargins(20, 20, 20, 20);
  content->setSpacing(spacing::xs);
  stepTitle_ = colouredLabel(QString(), 16, QFont::DemiBold, AppTheme::ink());
  stepTitle_->setObjectName(objectName + QStringLiteral(".stepTitle"));
  content->addWidget(stepTitle_);
  stepSubtitle_ = colouredLabel(QString(), 12, QFont::Normal, AppTheme::muted());
  stepSubtitle_->setObjectName(objectName + QStringLiteral(".stepSubtitle"));
  stepSubtitle_->setWordWrap(true);
  content->addWidget(stepSubtitle_);
  content->addSpacing(spacing::m);
  // Pages stand in the order their bodies were first seen, which need not be the step order, so a
  // page index must not be used as a step index.
  bodies_ = new QStackedWidget;
  content->addWidget(bodies_, 1);
  middle->addLayout(content, 1);
  return middle;
}

// Back, Cancel and Next (or the finish label).
QHBoxLayout* WizardShell::buildActions() {
  const QString objectName = this->objectName();
  auto* actions = new QHBoxLayout;
  actions->setContentsMargins(20, spacing::m, 20, spacing::m);
  actions->setSpacing(spacing::s);
  back_ = new QPushButton(QStringLiteral("Back"));
  back_->setObjectName(objectName + QStringLiteral(".back"));
  back_->setAccessibleName(QStringLiteral("Back"));
  back_->setIcon(QIcon(iconPixmap(QStringLiteral("arrow_back"), 16, AppTheme::brand())));
  back_->setAutoDefault(false);
  connect(back_, &QPushButton::clicked, this, [this] {
    if (!frame_.busy && frame_.currentStep > 0 && onStepChanged) onStepChanged(frame_.currentStep - 1);
  });
  actions->addWidget(back_);
  actions->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Cancel"));
  cancel_->setObjectName(objectName + QStringLiteral(".cancel"));
  cancel_->setAccessibleName(QStringLiteral("Cancel"));
  cancel_->setAutoDefault(false);
  connect(cancel_, &QPushButton::clicked, this, [this] { cancel(); });
  actions->addWidget(cancel_);
  primary_ = named(pushButton(QString(), QStringLiteral("filled")), objectName + QStringLiteral(".next"));
  primary_->setIconSize(QSize(16, 16));
  primary_->setLayoutDirection(Qt::LeftToRight);
  // The test for no steps must come before the index, since frame_ is empty until the first
  // render. Finishing leaves the dialog open; it ends when the owner calls closeSaved.
  connect(primary_, &QPushButton::clicked, this, [this] {
    if (frame_.busy || frame_.steps.empty() || !frame_.steps[frame_.currentStep].canProceed) return;
    if (isLastStep()) {
      if (onFinish) onFinish();
    } else if (onStepChanged) {
      onStepChanged(frame_.currentStep + 1);
    }
  });
  // The spinner is a child of the button but in no layout, so render has to place it by hand.
  spinner_ = new Spinner(bridge_, Qt::white, 14, primary_);
  spinner_->hide();
  actions->addWidget(primary_);
  return actions;
}

// Gives null outside the items made so far. Items outlast a frame with fewer steps, so the one
// returned may be hidden.
WizardRailItem* WizardShell::railItem(int index) const {
  if (index < 0 || index >= static_cast<int>(railItems_.size())) return nullptr;
  return railItems_[static_cast<std::size_t>(index)];
}

// Gives each body one page, however often it is rendered, and skips null. The scroll area becomes
// the body's parent and deletes it with the dialog. The QPointers in adopted_ turn null when a
// body is deleted, so a new widget at the same address is not taken for a known one.
void WizardShell::adopt(QWidget* body) {
  if (!body) return;
  for (const auto& known : adopted_)
    if (known == body) return;
  adopted_.emplace_back(body);
  // The area joins the wizard before the body joins the area: a body moved
  // twice (into a loose area, then with it into the wizard) would have every
  // one of its widgets styled anew twice.
  QScrollArea* area = scroller();
  bodies_->addWidget(area);
  area->setWidget(body);
  // The area makes its widget fill its own background; the viewport's white
  // is the one to show.
  body->setAutoFillBackground(false);
}

QWidget* WizardShell::stepBody() {
  auto* body = new QWidget;
  adopt(body);
  return body;
}

// Can be called again at any time with the whole frame. A frame without steps is stored, but the
// widgets keep their last look.
void WizardShell::render(const WizardFrame& frame) {
  frame_ = frame;
  const int count = static_cast<int>(frame_.steps.size());
  if (count == 0) return;
  // Only the stored copy is corrected and the owner is not told: with 3 steps, 7 becomes 2 and -1
  // becomes 0.
  frame_.currentStep = std::clamp(frame_.currentStep, 0, count - 1);

  // Items are added when a frame has more steps than any before it, and are never removed. With 3
  // items and 5 steps, indexes 3 and 4 are made; a later frame of 2 steps hides the surplus.
  while (static_cast<int>(railItems_.size()) < count) {
    const int index = static_cast<int>(railItems_.size());
    auto* item = new WizardRailItem(index);
    item->setObjectName(objectName() + QStringLiteral(".rail.") + QString::number(index));
    // The click compares its fixed index with the step current at that moment, so one connection
    // serves the item for good.
    connect(item, &WizardRailItem::clicked, this, [this, index] {
      if (!frame_.busy && index < frame_.currentStep && onStepChanged) onStepChanged(index);
    });
    rail_->insertWidget(index, item);
    railItems_.push_back(item);
  }
  for (int i = 0; i < static_cast<int>(railItems_.size()); ++i) {
    WizardRailItem* item = railItems_[static_cast<std::size_t>(i)];
    item->setVisible(i < count);
    if (i >= count) continue;
    const RailPosition position = i < frame_.currentStep    ? RailPosition::completed
                                  : i == frame_.currentStep ? RailPosition::current
                                                            : RailPosition::ahead;
    item->setStep(frame_.steps[static_cast<std::size_t>(i)].title, position);
    // A busy frame leaves no way out, not even back through the rail.
    if (position == RailPosition::completed) item->setEnabled(!frame_.busy);
  }

  for (const auto& step : frame_.steps) adopt(step.body);
  const WizardStepDef& step = frame_.steps[static_cast<std::size_t>(frame_.currentStep)];
  stepTitle_->setText(step.title);
  stepSubtitle_->setText(step.subtitle.value_or(QString()));
  stepSubtitle_->setVisible(step.subtitle.has_value() && !step.subtitle->isEmpty());
  // The page is found by its body, as page order may differ from step order.
  for (int i = 0; i < bodies_->count(); ++i) {
    auto* area = static_cast<QScrollArea*>(bodies_->widget(i));
    if (area->widget() == step.body && bodies_->currentIndex() != i) bodies_->setCurrentIndex(i);
  }

  back_->setVisible(frame_.currentStep > 0);
  back_->setEnabled(!frame_.busy);
  cancel_->setEnabled(!frame_.busy);
  close_->setEnabled(!frame_.busy);
  const bool last = isLastStep();
  const QString label = last ? finishLabel_ : QStringLiteral("Next");
  if (primary_->text() != label) primary_->setText(label);
  primary_->setAccessibleName(label);
  primary_->setEnabled(step.canProceed && !frame_.busy);
  // The busy spinner takes the icon's place; an empty icon of the same size
  // keeps the label where it was.
  if (frame_.busy) {
    QPixmap blank(16, 16);
    blank.fill(Qt::transparent);
    primary_->setIcon(QIcon(blank));
    // Height comes from the size hint, which is known even before the button is laid out. A hint
    // of 36 and a spinner 14 high give y = 11.
    spinner_->move(18, (primary_->sizeHint().height() - spinner_->height()) / 2);
    spinner_->show();
    spinner_->raise();
  } else {
    spinner_->hide();
    primary_->setIcon(QIcon(iconPixmap(last ? QStringLiteral("check") : QStringLiteral("arrow_forward"), 16,
                                       step.canProceed ? QColor(Qt::white) : AppTheme::muted())));
  }
  // Runs last, once new bodies have joined the focus chain.
  orderFocus();
}

// Walks the focus ring once from the dialog to find the last widget outside the action row, then
// chains Back, Cancel and primary behind it. Widgets added to a body later are only taken into
// account at the next render.
void WizardShell::orderFocus() {
  // Bodies (and tiles a wizard adds to them later) join the focus chain at
  // its end; the action row is put back after them: close, rail, body,
  // Back, Cancel, primary.
  QWidget* last = nullptr;
  for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
    if (w == back_ || w == cancel_ || w == primary_) continue;
    if (w->window() == this) last = w;
  }
  if (!last) return;
  QWidget::setTabOrder(last, back_);
  QWidget::setTabOrder(back_, cancel_);
  QWidget::setTabOrder(cancel_, primary_);
}

// Does not look at busy, so the owner may call it while its last frame is still busy. The flag is
// set before accept so that closeEvent lets a resulting close event through.
void WizardShell::closeSaved() {
  ending_ = true;
  accept();
}

void WizardShell::cancel() {
  if (frame_.busy || ending_) return;
  ending_ = true;
  reject();
}

// Escape is accepted even when cancel refuses it, because QDialog's own handler would reject the
// dialog despite a busy frame.
void WizardShell::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    cancel();
    return;
  }
  // Enter never presses a button the user did not focus.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Covers closing by the window's own controls or by close(). The flag goes up before reject, since
// that can lead to another close event, which must not reject again.
void WizardShell::closeEvent(QCloseEvent* event) {
  if (frame_.busy && !ending_) {
    event->ignore();
    return;
  }
  event->accept();
  if (!ending_) {
    ending_ = true;
    reject();
  }
}

void WizardShell::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  placeInWindow();
}

// Runs at every show, so a size set earlier is replaced. A 700 x 560 window gives 580 x 480. The
// floor of 320 wins over the insets: a window 400 wide gives 320, not 280. Without a parent only
// the size is set.
void WizardShell::placeInWindow() {
  QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
  if (!window) {
    resize(760, 640);
    return;
  }
  const int w = std::max(320, std::min(760, window->width() - 120));
  const int h = std::max(320, std::min(640, window->height() - 80));
  resize(w, h);
  const QPoint centre = window->mapToGlobal(window->rect().center());
  move(centre.x() - w / 2, centre.y() - h / 2);
}

// Any result other than Accepted reaches `done` as false; an empty `done` is allowed.
void showWizard(Presenter& presenter, WizardShell* wizard, std::function<void(bool)> done) {
  presenter.ask(wizard, [done = std::move(done)](int result) {
    if (done) done(result == QDialog::Accepted);
  });
}

}  // namespace corvane::ui
