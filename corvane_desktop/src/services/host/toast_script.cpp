/*
 * Assembles the toast script line by line: load the notification type, fill a two-text template,
 * show it.
 */
#include "services/host/toast_script.h"

#include "winhost/ps_quote.h"

namespace corvane {

std::string toastScript(const std::string& title, const std::string& body, const std::string& appId) {
  std::string s;
  s += "$ErrorActionPreference = 'SilentlyContinue'\n";
  // Naming the type with its ContentType loads the Windows Runtime class, which the later lines
  // then use by name alone.
  s += "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = WindowsRuntime] "
       "| Out-Null\n";
  s += "$template = [Windows.UI.Notifications.ToastNotificationManager]::GetTemplateContent("
       "[Windows.UI.Notifications.ToastTemplateType]::ToastText02)\n";
  s += "$texts = $template.GetElementsByTagName('text')\n";
  // psQuote supplies the surrounding quotes itself, so none are added here.
  s += "$texts.Item(0).AppendChild($template.CreateTextNode(" + psQuote(title) + ")) | Out-Null\n";
  s += "$texts.Item(1).AppendChild($template.CreateTextNode(" + psQuote(body) + ")) | Out-Null\n";
  s += "$toast = [Windows.UI.Notifications.ToastNotification]::new($template)\n";
  s += "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier(" + psQuote(appId) +
       ").Show($toast)\n";
  return s;
}

}  // namespace corvane
