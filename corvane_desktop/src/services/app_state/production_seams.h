#pragma once
// The real ports and blocking work that the window plugs into AppStateDeps:
// the background task's status through ServiceManager (the system's task
// tools), the connectivity test against the built-in bucket, and the data
// key taken from the machine keystore. Autostart, power actions and process
// priority belong to the host integration and are not here.
//
// Everything here blocks (child processes, network round trips, Argon2id):
// the state calls it on a worker of its executor, never on the loop.

#include <memory>

#include "net/http_transport.h"
#include "services/app_state/app_state.h"
#include "services/app_state/app_state_seams.h"

namespace corvane {

class EncryptionKeyService;

// ServiceStatusProbe over ServiceManager::status (child processes).
class ServiceManagerStatusProbe : public ServiceStatusProbe {
 public:
  ServiceStatus status() override;
};

// The connectivity test: ConnectivityTester::run over `transport`, labelled
// with the stored device id.
std::function<ConnectivityResult(LocalDb&)> connectivityTestWork(
    std::shared_ptr<HttpTransport> transport = defaultHttpTransport());

// Takes the data key from the machine keystore into `keys`
// (EncryptionKeyService::instance() when null); a keystore that is missing
// or unreadable leaves the key locked.
std::function<void()> keystoreUnlockWork(EncryptionKeyService* keys = nullptr);

// The two above together.
AppStateWork productionAppStateWork(std::shared_ptr<HttpTransport> transport = defaultHttpTransport());

}  // namespace corvane
