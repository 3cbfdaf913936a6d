// Credentials of an IAM Identity Center (SSO) profile: the role's credentials fetched from the SSO
// portal (GetRoleCredentials) with the access token the AWS CLI's "aws sso login" caches under
// ~/.aws/sso/cache/<sha1>.json, where <sha1> is the hex SHA-1 of the sso_session name (profiles
// with an sso_session) or of the sso_start_url (the older form, the settings in the profile).
//
// The agent never logs in itself: a missing or expired token is an error that says to run the SSO
// login again. The token is not renewed with its refresh token here.
#pragma once

#include <memory>
#include <string>

#include "aws/credentials.h"

namespace om::aws {

struct SsoProfile {
  std::string profile;       // for errors and the credentials' Source
  std::string session_name;  // empty in the older form
  std::string start_url, region, account_id, role_name;
};

// The lower-case hex SHA-1 of `text`: the cache file's name.
std::string Sha1Hex(std::string_view text);

std::unique_ptr<CredentialSource> NewSsoSource(const ChainOptions& opts, SsoProfile profile);

}  // namespace om::aws
