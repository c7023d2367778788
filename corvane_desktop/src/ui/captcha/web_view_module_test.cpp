// The web view module's loader: a module that is missing or is not a
// library becomes the captcha's start error (the notice with its reason),
// never a crash, and a missing module is reported as something to install.
// The real module is loaded by the web engine's own end-to-end tests.
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include "ui/captcha/web_view_module.h"

namespace corvane::ui::testing {
namespace {

TEST(WebViewModuleTest, AModuleThatCannotBeLoadedIsAStartErrorWithItsReason) {
  if (!webEngineRuntimePresent()) GTEST_SKIP() << "Qt WebEngine is not installed: the runtime error comes first";
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const QString notALibrary = scratch.filePath(QStringLiteral("libcorvane_webview.so"));
  {
    QFile file(notALibrary);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a shared object\n");
  }
  struct Case {
    QString path;
    bool missingRuntime;
    std::string reason;
  };
  const Case cases[] = {
      {scratch.filePath(QStringLiteral("absent/libcorvane_webview.so")), true,
       "the web view module is not installed: "},
      {notALibrary, false, "the web view module could not be loaded: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    const WebViewFactory factory = webViewFromModule(c.path);
    // Twice: a failed load is not remembered as a success.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        factory();
        ADD_FAILURE() << "a host came from a module that cannot load";
      } catch (const WebViewStartError& e) {
        EXPECT_EQ(e.missingRuntime(), c.missingRuntime);
        EXPECT_EQ(std::string(e.what()).rfind(c.reason, 0), 0u) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace corvane::ui::testing
