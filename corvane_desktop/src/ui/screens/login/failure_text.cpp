/*
 * Turns a stored exception into display text by rethrowing it, so that the first matching handler
 * picks the wording.
 */
#include "ui/screens/login/failure_text.h"

#include "api/api_exception.h"

namespace corvane::ui {

QString failureText(std::exception_ptr error, const QString& prefix) {
  // Rethrowing a null exception_ptr is undefined, so "no error" returns early.
  if (!error) return QString();
  try {
    std::rethrow_exception(error);
  } catch (const AuthException& e) {
    return QString::fromStdString(e.message());
  } catch (const CorvaneError& e) {
    return prefix + QString::fromStdString(e.message());
  } catch (const std::exception& e) {
    return prefix + QString::fromStdString(e.what());
  } catch (...) {
    return prefix + QStringLiteral("unknown error");
  }
}

}  // namespace corvane::ui
