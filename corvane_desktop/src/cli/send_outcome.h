#pragma once
// What the account backend answers to a send to recipients (a backup report
// e-mailed again, a usage report): how many addresses it sent to and, for
// each address it could not send to, the address and why. `reports send`
// and `usage-report send` read and print it the same way: a send is a
// success only when no address failed; each failed address is named with its
// reason, made visible.
// Stateless; any thread.

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "models/json_reading.h"

namespace corvane {

// The exit code of a send that reached the server but failed for some address.
inline constexpr int kSomeRecipientsFailedExit = 2;

struct SendFailure {
  std::string address;  // "" when the server named none
  std::string reason;   // "" when the server gave none
};

struct SendOutcome {
  std::size_t sent = 0;
  std::vector<SendFailure> failures;
};

// Reads "recipients" (a list: its length is the count sent) and "failures"
// (a list of {"email", "error"} maps or of addresses) of a reply's data.
SendOutcome readSendOutcome(const Json& data);

// What was asked against what the answer says: a reply (or its data) that
// carries an "error" although its status said success is a failure with
// that reason, and each asked address that the answer names neither as a
// recipient nor as a failure is a failure "not named among the recipients
// in the server's answer" (addresses compared without regard to case).
// `asked` empty: the server chose the addresses, and only the error counts.
void compareWithAsked(SendOutcome& outcome, const Json& reply, const Json& data, const std::vector<std::string>& asked);

// "  ✗ <address>: <reason>" for each failure, one per line.
void printSendFailures(std::ostream& out, const SendOutcome& outcome);

// The failures as JSON: [{"email": <address>, "error": <reason>}].
Json sendFailuresJson(const SendOutcome& outcome);

}  // namespace corvane
