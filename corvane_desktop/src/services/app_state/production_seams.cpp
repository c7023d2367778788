/*
 * Wraps blocking services as a status probe and plain callables; the factories only build
 * closures, so no test or unlock starts until one is invoked.
 */
#include "services/app_state/production_seams.h"

#include "services/keys/encryption_key_service.h"
#include "services/service_control/service_manager.h"
#include "services/storage/connectivity_tester.h"

namespace corvane {

ServiceStatus ServiceManagerStatusProbe::status() { return ServiceManager::status(); }

std::function<ConnectivityResult(LocalDb&)> connectivityTestWork(std::shared_ptr<HttpTransport> transport) {
  // The captured shared_ptr keeps the transport alive while any copy of this work exists.
  return [transport](LocalDb& db) { return ConnectivityTester::run(db, transport); };
}

std::function<void()> keystoreUnlockWork(EncryptionKeyService* keys) {
  return [keys] {
    // Null becomes the singleton only when the work runs; a non-null service is borrowed and must
    // outlive the closure.
    EncryptionKeyService& service = keys ? *keys : EncryptionKeyService::instance();
    service.unlockFromServiceKeystore();
  };
}

AppStateWork productionAppStateWork(std::shared_ptr<HttpTransport> transport) {
  return AppStateWork{.unlockKeystore = keystoreUnlockWork(), .connectivityTest = connectivityTestWork(std::move(transport))};
}

}  // namespace corvane
