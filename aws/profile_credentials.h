// The credentials a profile of the shared files describes, checked in this order:
//   1. a role to assume (role_arn without web_identity_token_file), with the credentials of
//      source_profile (which may itself assume a role, for chains of several hops) or of
//      credential_source (Environment, Ec2InstanceMetadata, EcsContainer); a profile that holds
//      keys as well as role_arn and source_profile assumes the role, its keys being the source
//      only when source_profile names the profile itself;
//   2. IAM Identity Center (sso_session, or sso_start_url in the profile);
//   3. credential_process;
//   4. aws_access_key_id and aws_secret_access_key (with aws_session_token);
//   5. web_identity_token_file with role_arn.
// A source profile that holds keys gives those keys (or its SSO, process or web identity
// credentials) and is not followed further. A missing source profile, a loop of profiles and a
// profile whose settings contradict each other are errors naming the profile.
#pragma once

#include <memory>

#include "aws/credentials.h"

namespace om::aws {

// The profile AWS_PROFILE names (else "default"), read from the shared files when first asked
// for credentials. A profile named explicitly must exist and hold credentials.
std::unique_ptr<CredentialSource> NewProfileSource(const ChainOptions& opts);

}  // namespace om::aws
