#pragma once
// BackupApiClient: the one door to the account backend's server functions.
// It holds the signed-in user's tokens and the device key, sends each call as
// JSON with "Authorization: Bearer <access token>" and "X-Device-Key", and
// turns the reply into a JSON object or an ApiException.
//
// An answer of 401 triggers one token refresh, shared by every call that
// meets a 401 at the same moment, and one resend of each such call. A call
// whose request went out with a token that has since been replaced is simply
// resent. Before refreshing, the client re-reads the stored tokens (another
// process may have refreshed and spent the refresh token already); a stored
// token that has expired too earns a real refresh (at most three renewals per
// call). When the sign-in cannot be renewed (the refresh token is refused),
// `onUnauthorized` runs once until the next setAuth and the call raises
// SignInExpiredError; a refresh that cannot reach the authentication service
// (or finds it down, or gets a reply it cannot use) fails the call with
// ServiceUnavailableError and keeps the sign-in. A call whose request gets no
// answer raises ServiceUnavailableError too. The refresh runs under an
// InterruptShield: once its request is sent, Ctrl+C waits until the new
// tokens are stored.
//
// Every reply is capped at kAccountReplyCap; texts from the server in errors
// are made visible and cut (visible_text.h).
//
// Thread-safe: any number of threads may call at once; callbacks run on the
// calling thread, never under the client's lock. Every request has connect and
// total time-outs; tokens and the device key never appear in errors or logs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api_exception.h"
#include "api/backend_endpoint.h"
#include "api/device_registration.h"
#include "models/iso_time.h"
#include "models/json_reading.h"
#include "models/registered_device.h"
#include "net/http_transport.h"

namespace corvane {

struct AuthResult;

// Whether a refusal is the account's answer that the device key sent
// belongs to no registered device: 403 with the service's own error
// document saying so ("Invalid device key", "Device not registered", a
// device revoked or removed). A refusal of what a call asks of a device it
// does know ("Device key does not match device_id") is not.
bool isDeviceNotRegisteredAnswer(const ApiException& e);

// Tokens as the owner stores them (settings `access_token`, `refresh_token`).
struct StoredTokens {
  std::optional<std::string> accessToken;
  std::optional<std::string> refreshToken;
};

struct BackupApiClientOptions {
  // The functions endpoint ("<project root>/functions/v1"); each call appends its path.
  std::string baseUrl;
  // Trades a refresh token for a new session (SupabaseAuth::refreshToken);
  // raises when refused. Without one a 401 is final.
  std::function<AuthResult(const std::string& refreshToken)> refresher;
  // Stores new tokens after each refresh; a failure is logged and the new
  // tokens stay in use (the sign-in is not lost for it).
  std::function<void(const std::string& accessToken, const std::string& refreshToken)> onTokensRefreshed;
  // Runs once per signed-in period when a call stays unauthorised.
  std::function<void()> onUnauthorized;
  // Runs, with the device key that was refused, each time a call is
  // refused because the account does not know this device (the call then
  // raises DeviceNotRegisteredError); the owner decides whether to register
  // again (once per refused key: never a loop of registrations).
  std::function<void(const std::string& refusedDeviceKey)> onDeviceNotRegistered;
  // Reads the stored tokens just before a refresh; may be empty.
  std::function<StoredTokens()> readStoredTokens;
  std::shared_ptr<HttpTransport> transport;  // null: libcurl without retries
  std::chrono::milliseconds timeout{60000};
  std::chrono::milliseconds connectTimeout{15000};
};

// The arguments of backupJobTrackFinish.
struct JobTrackFinish {
  std::string jobId;
  std::string status;  // "complete" or "failed"
  std::int64_t filesProcessed = 0;
  std::int64_t bytesUploaded = 0;
  std::int64_t totalBytes = 0;
  std::optional<std::string> errorMessage;
  std::optional<std::string> manifestKey;
};

class BackupApiClient {
 public:
  explicit BackupApiClient(BackupApiClientOptions options);
  // A client on the endpoint's functions address whose refresher is the
  // endpoint's SupabaseAuth::refreshToken over the same transport.
  static std::unique_ptr<BackupApiClient> forEndpoint(const BackendEndpoint& endpoint,
                                                      BackupApiClientOptions callbacks = {});

  const std::string& baseUrl() const { return options_.baseUrl; }
  // Stores the access token and, when given, the refresh token; re-arms onUnauthorized.
  void setAuth(const std::string& accessToken, const std::optional<std::string>& refreshToken);
  void setDeviceKey(const std::optional<std::string>& deviceKey);
  std::optional<std::string> accessToken() const;
  std::optional<std::string> refreshToken() const;
  std::optional<std::string> deviceKey() const;

  // Transport of every call: the 401 handling above, then the reply as a
  // JSON object. Status 400 or above raises ApiException with the reply's
  // "error" text or "Request failed"; a reply that is not a JSON object
  // raises ApiException "Invalid response body: <body>" whatever the status.
  // A 403 that says the device key sent is not registered raises
  // DeviceNotRegisteredError (isDeviceNotRegisteredAnswer).
  Json get(const std::string& pathAndQuery);
  Json post(const std::string& pathAndQuery, const Json& body);
  Json patch(const std::string& pathAndQuery, const Json& body);
  Json del(const std::string& pathAndQuery);
  // One request without refresh or resend: a 401 raises at once.
  Json sendDirect(const std::string& method, const std::string& pathAndQuery);
  // A POST whose reply is read as it arrives (server-sent events), with the
  // headers, refresh and errors of every call: a 401 reply never reaches the
  // sink (it decides the refresh); any other reply goes to the sink, whatever
  // its status. No total time-out; the transfer fails after `stallTimeout`
  // without a byte. Returns the status the sink got.
  int postStream(const std::string& pathAndQuery, const Json& body, HttpBodySink& sink,
                 std::chrono::milliseconds stallTimeout, const HttpHeaders& extraHeaders = {});

  // ---- Server functions (backup_api_calls.cpp) ----
  // Devices
  Json registerDevice(const DeviceRegistration& registration);
  // The same without the device key: a device the account no longer knows
  // registers again (the key it holds would have the call refused).
  Json registerDeviceAnew(const DeviceRegistration& registration);
  // The same with the body of the first agents: platform "windows" and no
  // installation id (the account then keeps its older rule).
  Json registerDevice(const std::string& name, const std::string& osVersion, const std::string& agentVersion);
  Json deviceHeartbeat(const std::string& deviceId, const Json& directiveResults = Json::array());
  std::vector<RegisteredDevice> listDevices();
  Json getDeviceDetail(const std::string& deviceId);
  Json updateDeviceAlias(const std::optional<std::string>& alias, const std::string& deviceId);
  // Generic file upload
  Json backupInit(const std::string& deviceId, const Json& fileManifest);
  Json backupComplete(const Json& fileVersions, const std::string& jobId, const Json& uploadedChunks);
  // Job tracking
  std::string backupJobTrackStart(const std::string& backupSetId, const std::string& backupSetName,
                                  const std::string& destination, const std::string& deviceId,
                                  const std::string& jobType);
  void backupJobTrackFinish(const JobTrackFinish& finish);
  // Backup reports
  // `idempotencyKey` (the run's job id) goes out as "Idempotency-Key": a
  // post retried after its answer was lost is stored once by the backend.
  // The report counts as sent only when the reply names the report the
  // service stored ("data"."report_id"); any other reply, whatever its
  // status, raises StateError "The account service did not accept the
  // report: ..." and the caller keeps the report queued.
  Json sendBackupReport(const Json& report, const std::string& idempotencyKey = "");
  Json resendBackupReport(const std::string& reportId, const std::vector<std::string>& recipients = {});
  Json listReports(int limit);
  std::optional<Json> getReport(const std::string& reportId);
  std::optional<std::int64_t> deleteReportsForSet(const std::string& backupSetId);
  // Usage reports
  Json getUsageReport(const std::string& period, const std::string& start);
  Json sendUsageReport(const std::string& period, const std::vector<std::string>& recipients,
                       const std::string& periodStart);
  // Notification addresses
  Json listNotificationEmails();
  void createNotificationEmail(const std::string& address);
  void deleteNotificationEmail(const std::string& entryId);
  // Backup-set synchronisation
  Json listRemoteBackupSets(const std::optional<IsoTime>& since);
  Json upsertRemoteBackupSet(const Json& serverRow);
  void deleteRemoteBackupSet(const std::string& backupSetId);
  // File snapshot restore
  Json fileSnapshotRestoreManifest(const std::string& jobId);
  // AI assets
  Json aiAssetRegister(const Json& metadata, const std::string& name, const std::string& provider,
                       std::int64_t sizeBytes);
  Json aiAssetSnapshot(const std::string& assetId, const Json& chunkHashes, std::int64_t encryptedSize,
                       const std::string& jobId, const Json& metadata, std::int64_t sizeBytes,
                       const std::string& versionLabel);
  Json aiAssetSnapshots(const std::string& assetId);
  Json aiAssetSnapshotDetail(const std::string& snapshotId);
  Json aiAssetChunkUrls(const Json& chunkHashes);
  Json aiConnectionCreate(const std::string& displayName, const std::string& encryptedCredential,
                          const std::optional<std::string>& endpoint, const std::string& provider);
  Json aiConnectionList();
  Json aiConnectionGet(const std::string& connectionId);
  Json aiConnectionDelete(const std::string& connectionId);

 private:
  Json send(const std::string& method, const std::string& pathAndQuery, const std::optional<Json>& body,
            const HttpHeaders& extraHeaders = {}, bool withDeviceKey = true);
  // Sends one request with the current token; `tokenUsed` gets that token,
  // `deviceKeyUsed` (when given) the device key sent (none without one).
  // A request that gets no answer raises ServiceUnavailableError.
  HttpResponse sendOnce(HttpRequest request, std::optional<std::string>& tokenUsed,
                        std::optional<std::string>* deviceKeyUsed = nullptr, bool withDeviceKey = true);
  HttpRequest buildRequest(const std::string& method, const std::string& pathAndQuery, const std::optional<Json>& body,
                           const HttpHeaders& extraHeaders) const;
  // Sends with `sendOne` and handles a 401 (renewals and resends); returns
  // the final status, or raises SignInExpiredError / ServiceUnavailableError.
  int sendWithRenewals(const std::function<int(std::optional<std::string>& tokenUsed)>& sendOne);
  static constexpr int kMaxRenewals = 3;
  // How an attempt to renew the access token ended: a token to resend with;
  // the sign-in refused (no refresh token, or the authentication service
  // refused it); or the service out of reach (a network failure, a 5xx, a
  // reply it cannot use), which fails the call but keeps the sign-in.
  enum class Renewal { renewed, refused, unavailable };
  struct RenewalResult {
    Renewal outcome = Renewal::unavailable;
    std::string reason;  // why it was refused or unavailable, for the log and the error
    TransportError::Kind kind = TransportError::Kind::other;
  };
  RenewalResult refreshAccessTokenSafely(const std::optional<std::string>& tokenUsed);
  RenewalResult runRefresh(const std::optional<std::string>& tokenUsed);
  void signalUnauthorized();
  Json handleResponse(const HttpResponse& response) const;

  BackupApiClientOptions options_;
  mutable std::mutex mu_;
  std::optional<std::string> accessToken_;
  std::optional<std::string> refreshToken_;
  std::optional<std::string> deviceKey_;
  std::shared_future<RenewalResult> inFlightRefresh_;  // valid only while a refresh runs
  bool unauthorizedSignalled_ = false;
};

}  // namespace corvane
