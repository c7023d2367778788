/*
 * Shows the team members as rows under a header and turns menu clicks into signals. setMembers()
 * matches the given members to the existing rows by id, and display() writes one member into a
 * row. A row keeps a copy of its member, and its menu actions send that copy's id through the
 * row's signals, which the table passes on as its own. Nothing here changes a member: a role
 * change or removal becomes visible when setMembers() is called again with the new list. Header
 * and rows line up only because they share the same layout helpers, stretches and menu column
 * width.
 */
#include "ui/screens/team/team_member_table.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStyleOptionMenuItem>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/chip.h"

namespace corvane::ui {

namespace {

// Width of the last column, used by the menu slot of each row and by the header's spare widget; if
// the two differed, the stretched columns would no longer line up.
constexpr int kMenuColumn = 44;

// A menu whose actions marked "danger" are drawn in the error colour.
class RowMenu : public QMenu {
 public:
  using QMenu::QMenu;

 protected:
  // The base call fills in the palette, so the colours are replaced after it. HighlightedText is
  // included so the entry stays in the error colour while it is selected. An action without the
  // property yields an invalid variant, which reads as false.
  void initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const override {
    QMenu::initStyleOption(option, action);
    if (action->property("danger").toBool()) {
      for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText, QPalette::HighlightedText}) {
        option->palette.setColor(role, AppTheme::error());
      }
    }
  }
};

// The five columns share the row's width 3:1:1:1:1 whatever their content
// asks, so every row lines up with the header.
void addCell(QHBoxLayout* row, QWidget* cell, int stretch) {
  // Ignored makes the layout disregard the cell's size hint, so only the stretch counts. With 700
  // px left for the cells, stretches 3:1:1:1:1 give 300 px to the first and 100 px to each other
  // one, however long an e-mail is.
  cell->setSizePolicy(QSizePolicy::Ignored, cell->sizePolicy().verticalPolicy());
  cell->setMinimumWidth(0);
  row->addWidget(cell, stretch);
}

QHBoxLayout* rowLayout(QWidget* row) {
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(spacing::l, spacing::m, spacing::s, spacing::m);
  layout->setSpacing(spacing::m);
  return layout;
}

ElidedLabel* cellLabel(int px, bool muted, QFont::Weight weight = QFont::Normal) {
  auto* label = new ElidedLabel;
  label->setFont(AppTheme::font(px, weight));
  if (muted) label->setColor(AppTheme::muted());
  return label;
}

}  // namespace

// Compares the lower-case keys exactly; "Admin" would fall through to the muted colour.
QColor teamRoleColor(const QString& role) {
  if (role == QLatin1String("owner")) return AppTheme::brand();
  if (role == QLatin1String("admin")) return QColor(0x3B, 0x82, 0xF6);
  if (role == QLatin1String("operator")) return AppTheme::success();
  return AppTheme::muted();
}

QColor teamStatusColor(const QString& status) {
  if (status == QLatin1String("active")) return AppTheme::success();
  if (status == QLatin1String("invited")) return AppTheme::warning();
  return AppTheme::error();
}

// Creates the cells empty; display() has to be called before the row shows anything. The stretches
// passed to addCell() must match the header's columns in TeamMemberTable.
TeamMemberRow::TeamMemberRow(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("team.member"));
  // The table's style sheet selects on this property to draw the line above each row.
  setProperty("teamRow", true);
  auto* layout = rowLayout(this);

  auto* user = new QWidget;
  auto* userLayout = new QVBoxLayout(user);
  userLayout->setContentsMargins(0, 0, 0, 0);
  userLayout->setSpacing(2);
  name_ = cellLabel(14, false, QFont::DemiBold);
  name_->setObjectName(QStringLiteral("team.member.name"));
  email_ = cellLabel(12, true);
  email_->setObjectName(QStringLiteral("team.member.email"));
  userLayout->addWidget(name_);
  userLayout->addWidget(email_);
  addCell(layout, user, 3);

  auto* roleCell = new QWidget;
  auto* roleLayout = new QHBoxLayout(roleCell);
  roleLayout->setContentsMargins(0, 0, 0, 0);
  role_ = new Chip(QString(), AppTheme::muted());
  role_->setObjectName(QStringLiteral("team.member.role"));
  roleLayout->addWidget(role_);
  // Takes up the rest of the cell, so the chip stays at the left instead of stretching across the
  // column.
  roleLayout->addStretch(1);
  addCell(layout, roleCell, 1);

  status_ = cellLabel(13, false, QFont::DemiBold);
  status_->setObjectName(QStringLiteral("team.member.status"));
  addCell(layout, status_, 1);
  permissions_ = cellLabel(13, true);
  permissions_->setObjectName(QStringLiteral("team.member.permissions"));
  addCell(layout, permissions_, 1);
  lastActive_ = cellLabel(13, true);
  lastActive_->setObjectName(QStringLiteral("team.member.lastActive"));
  addCell(layout, lastActive_, 1);

  // The slot keeps its fixed width even without a button, so the owner's row lines up with the
  // others.
  menuSlot_ = new QWidget;
  menuSlot_->setFixedWidth(kMenuColumn);
  auto* slotLayout = new QHBoxLayout(menuSlot_);
  slotLayout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(menuSlot_);
}

// May be called again and again on the same row, also with a different role. The menu actions read
// member_ when they are triggered, so a reused row needs no new connections.
void TeamMemberRow::display(const TeamMember& member) {
  member_ = member;
  const bool named = !member.name.isEmpty();
  // Without a name the e-mail moves up to the bold line and the second line is hidden, so it is
  // not shown twice.
  name_->setText(named ? member.name : member.email);
  email_->setText(member.email);
  email_->setVisible(named);
  role_->setText(member.role);
  role_->setColour(teamRoleColor(member.role));
  status_->setText(member.status);
  status_->setColor(teamStatusColor(member.status));
  // An operator, with 11 permissions, reads "11 / 20".
  permissions_->setText(QStringLiteral("%1 / %2").arg(member.permissions).arg(kTeamPermissionTotal));
  lastActive_->setText(member.lastActive);
  setAccessibleName(member.email);

  const bool wantsMenu = member.role != QLatin1String("owner");
  // Built on first need and kept afterwards, so repeated calls do not add the actions or
  // connections twice.
  if (wantsMenu && !menuButton_) {
    menuButton_ = new QToolButton;
    menuButton_->setObjectName(QStringLiteral("team.member.menu"));
    menuButton_->setIcon(QIcon(iconPixmap(QStringLiteral("more_vert"), 20, AppTheme::muted())));
    menuButton_->setAutoRaise(true);
    menu_ = new RowMenu(menuButton_);
    menu_->setObjectName(QStringLiteral("team.member.menu.popup"));
    const std::pair<const char*, const char*> roles[] = {
        {"Set as Admin", "admin"}, {"Set as Operator", "operator"}, {"Set as Viewer", "viewer"}};
    for (const auto& [text, role] : roles) {
      const QString chosen = QString::fromLatin1(role);
      connect(menu_->addAction(QString::fromLatin1(text)), &QAction::triggered, this,
              [this, chosen] { emit roleChosen(member_.id, chosen); });
    }
    menu_->addSeparator();
    QAction* remove = menu_->addAction(QStringLiteral("Remove"));
    remove->setProperty("danger", true);
    connect(remove, &QAction::triggered, this, [this] { emit removeChosen(member_.id); });
    // popup(), not the button's own menu mode, which would run a nested loop.
    connect(menuButton_, &QToolButton::clicked, this, [this] {
      // Opens below the button with the right edges aligned: for a 30 px button and a 140 px menu,
      // x is 30 - 140 = -110.
      menu_->popup(menuButton_->mapToGlobal(QPoint(menuButton_->width() - menu_->sizeHint().width(),
                                                   menuButton_->height())));
    });
    menuSlot_->layout()->addWidget(menuButton_);
  } else if (!wantsMenu && menuButton_) {
    // The menu is a child of the button and is destroyed with it, so both pointers are cleared
    // together.
    delete menuButton_;
    menuButton_ = nullptr;
    menu_ = nullptr;
  }
  if (menuButton_) {
    menuButton_->setAccessibleName(QStringLiteral("Actions for ") + member.email);
    menuButton_->setToolTip(QStringLiteral("Actions"));
  }
}

TeamMemberTable::TeamMemberTable(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("team.members"));
  setAccessibleName(QStringLiteral("Team members"));
  setProperty("card", true);
  // The property selector limits the line to the member rows. The header is a plain QWidget and
  // gets none; the first row's top line separates the two.
  setStyleSheet(QStringLiteral("QFrame[teamRow=\"true\"] { border: none; border-top: 1px solid %1; }")
                    .arg(AppTheme::border().name()));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, spacing::xs, 0, spacing::xs);
  outer->setSpacing(0);

  auto* header = new QWidget;
  header->setObjectName(QStringLiteral("team.members.header"));
  auto* headerLayout = rowLayout(header);
  const std::pair<const char*, int> columns[] = {
      {"User", 3}, {"Role", 1}, {"Status", 1}, {"Permissions", 1}, {"Last Active", 1}};
  for (const auto& [title, stretch] : columns) {
    auto* label = cellLabel(12, true, QFont::DemiBold);
    label->setText(QString::fromLatin1(title));
    addCell(headerLayout, label, stretch);
  }
  auto* spare = new QWidget;
  spare->setFixedWidth(kMenuColumn);
  headerLayout->addWidget(spare);
  outer->addWidget(header);

  // Rows get a layout apart from the header, so an index in rowsLayout_ equals the index in rows_.
  auto* body = new QWidget;
  rowsLayout_ = new QVBoxLayout(body);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(0);
  outer->addWidget(body);
}

void TeamMemberTable::setMembers(const std::vector<TeamMember>& members) {
  // Starts with every current row and loses each one that is matched, so what is left belongs to
  // removed members. With rows 0, 5, 7 and members 0, 7, 9, rows 0 and 7 are reused, 9 gets a new
  // row and 5 remains.
  std::map<QString, TeamMemberRow*> byId;
  for (TeamMemberRow* row : rows_) byId[row->member().id] = row;
  std::vector<TeamMemberRow*> next;
  for (const TeamMember& member : members) {
    TeamMemberRow* row = nullptr;
    if (auto it = byId.find(member.id); it != byId.end()) {
      row = it->second;
      byId.erase(it);
    } else {
      // Signals are connected only here; a reused row still has its connections. The row gets its
      // parent later, from insertWidget().
      row = new TeamMemberRow;
      connect(row, &TeamMemberRow::roleChosen, this, &TeamMemberTable::roleChosen);
      connect(row, &TeamMemberRow::removeChosen, this, &TeamMemberTable::removeChosen);
    }
    row->display(member);
    next.push_back(row);
  }
  // A removed row may be the one whose menu is still returning from the
  // click that removed it: it goes once control is back in the event loop.
  for (auto& [id, row] : byId) {
    rowsLayout_->removeWidget(row);
    // Until the deferred deletion runs, the row is still a child of the body and would stay
    // visible outside the layout.
    row->hide();
    row->deleteLater();
  }
  // insertWidget() moves a row that is already in the layout, so after step i the positions 0 to i
  // match the new order.
  for (std::size_t i = 0; i < next.size(); ++i) {
    rowsLayout_->insertWidget(static_cast<int>(i), next[i]);
    next[i]->setVisible(true);
  }
  rows_ = std::move(next);
}

}  // namespace corvane::ui
