// Credentials from STS: a role assumed with other credentials (AssumeRole, signed with the
// source's credentials, which are renewed from the source before each call that needs them) or
// with a web identity token read from a file (AssumeRoleWithWebIdentity, unsigned). STS is reached
// through the AWS client at the endpoint the endpoint rules give for the chain's region.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "aws/credentials.h"

namespace om::aws {

struct RoleToAssume {
  std::string role_arn;
  std::string session_name;  // empty: one made up from the time
  std::string external_id;   // empty: none sent
  std::optional<int> duration_seconds;
};

// `label` names the configuration in errors and in the credentials' Source ("profile dev").
std::unique_ptr<CredentialSource> NewAssumeRoleSource(const ChainOptions& opts,
                                                      std::shared_ptr<CredentialsProvider> source,
                                                      RoleToAssume role, std::string label);

// The token is read from `token_file` (blanks around it trimmed) at each call, so that a token the
// platform rotates in the file is the one sent.
std::unique_ptr<CredentialSource> NewWebIdentityFileSource(const ChainOptions& opts,
                                                           std::string token_file,
                                                           RoleToAssume role, std::string label);

}  // namespace om::aws
