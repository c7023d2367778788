#pragma once
// Where `sets create` takes a destination secret (S3 secret key, Azure
// account key) from, so it need not stand on the command line, where every
// user of the machine can read it in the process list:
//  - the option's value "-": one line read from standard input (the line
//    end removed), e.g. `printf %s "$KEY" | corvane sets create ... --azure-key -`;
//  - the option left out: the environment variable named for it
//    (CORVANE_S3_SECRET_KEY, CORVANE_AZURE_KEY), when set and not empty;
//  - a literal value: taken, with a warning on standard error that it is
//    visible to other processes.
// One thread; reads standard input at most once per "-".

#include <iosfwd>
#include <optional>
#include <string>

namespace corvane {

struct SecretSource {
  std::string option;       // "--s3-secret-key"
  std::string environment;  // "CORVANE_S3_SECRET_KEY"
};

// `given` is the option's value as parsed (absent when the option was not
// given). Raises InvalidArgumentError when "-" finds standard input empty.
std::optional<std::string> resolveSecret(const SecretSource& source, const std::optional<std::string>& given,
                                         std::istream& in, std::ostream& warnings);

}  // namespace corvane
