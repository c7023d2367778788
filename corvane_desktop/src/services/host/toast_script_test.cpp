#include "services/host/toast_script.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The whole script for a title and body holding the apostrophe and the four
// typographic single quotes: each is doubled inside its literal; "$", the
// backtick and spaces are plain characters inside a single-quoted literal.
TEST(ToastScript, GoldenScriptDoublesEveryPowerShellSingleQuote) {
  const std::string title = "Bob's \u2018set\u2019 $env:TEMP `n done";
  const std::string body = "\u201Aa\u201B'); Remove-Item C:\\ -Recurse; ('";
  const std::string expected =
      "$ErrorActionPreference = 'SilentlyContinue'\n"
      "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = WindowsRuntime] "
      "| Out-Null\n"
      "$template = [Windows.UI.Notifications.ToastNotificationManager]::GetTemplateContent("
      "[Windows.UI.Notifications.ToastTemplateType]::ToastText02)\n"
      "$texts = $template.GetElementsByTagName('text')\n"
      "$texts.Item(0).AppendChild($template.CreateTextNode('Bob''s \u2018\u2018set\u2019\u2019 $env:TEMP `n done')) | Out-Null\n"
      "$texts.Item(1).AppendChild($template.CreateTextNode('\u201A\u201Aa\u201B\u201B''); Remove-Item C:\\ -Recurse; "
      "(''')) | Out-Null\n"
      "$toast = [Windows.UI.Notifications.ToastNotification]::new($template)\n"
      "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('Corvane').Show($toast)\n";
  EXPECT_EQ(toastScript(title, body), expected);
}

TEST(ToastScript, PlainTextsStayAsGiven) {
  const std::string script = toastScript("Backup Started", "Backup set: Docs");
  EXPECT_NE(script.find("CreateTextNode('Backup Started')"), std::string::npos);
  EXPECT_NE(script.find("CreateTextNode('Backup set: Docs')"), std::string::npos);
}

}  // namespace
}  // namespace corvane
