#pragma once
// The text a failure shows on the account pages: an AuthException's message
// as it is, any other failure as `prefix` followed by its text. GUI thread.
#include <QtCore/QString>

#include <exception>

namespace corvane::ui {

QString failureText(std::exception_ptr error, const QString& prefix);

}  // namespace corvane::ui
