// Credentials a helper program prints (a profile's credential_process): the program runs without
// a shell (child_process.h) and prints one JSON document of version 1:
//   {"Version": 1, "AccessKeyId": "...", "SecretAccessKey": "...",
//    "SessionToken": "...", "Expiration": "2030-01-01T00:00:00Z"}
// SessionToken and Expiration may be left out; credentials without an Expiration never expire.
// A program that fails is reported by its exit status, never by what it printed.
#pragma once

#include <memory>
#include <string>

#include "aws/child_process.h"
#include "aws/credentials.h"

namespace om::aws {

// `profile` names the profile in errors and in the credentials' Source.
std::unique_ptr<CredentialSource> NewProcessSource(std::string command_line, std::string profile,
                                                   ChildLimits limits = {});

// The program's output read as credentials; errors name the field at fault, never a value.
Result<Credentials> ParseProcessCredentials(std::string_view output);

}  // namespace om::aws
