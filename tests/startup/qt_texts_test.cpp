// SPDX-License-Identifier: MIT
// What Qt draws itself (a dialog's buttons, a text box's context menu) is Chinese once the
// program has loaded Qt's translations, as it does at start.
#include <gtest/gtest.h>

#include <QAction>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <memory>

#include "startup/application.h"

namespace tiltcal::startup {
namespace {

TEST(QtTexts, DialogButtonsAndTheContextMenuAreChinese) {
    ASSERT_TRUE(loadQtChineseTexts()) << "qtbase_zh_CN missing: install qt6-translations-l10n";
    QDialogButtonBox buttons(QDialogButtonBox::Cancel | QDialogButtonBox::Save);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text().toStdString(), "取消");
    EXPECT_EQ(buttons.button(QDialogButtonBox::Save)->text().toStdString(), "保存");

    QLineEdit box;
    const std::unique_ptr<QMenu> menu(box.createStandardContextMenu());
    QStringList entries;
    for (const QAction* action : menu->actions()) {
        entries << action->text();
    }
    EXPECT_TRUE(entries.join('|').contains(QStringLiteral("粘贴")))
        << entries.join('|').toStdString();
}

}  // namespace
}  // namespace tiltcal::startup
