// The User-Agent of the agent's AWS requests, in the form the AWS SDKs use, so that a CloudTrail
// record names the program that made the call:
//
//   om-docdb-control/1.9.155 ua/2.1 os/linux lang/cpp md/arch#x86_64 cfg/retry-mode#standard
//
// followed by " app/<id>" when sdk_ua_app_id / AWS_SDK_UA_APP_ID names the application.
#pragma once

#include <string>
#include <string_view>

#include "aws/settings.h"

namespace om::aws {

// Names the program in every User-Agent of this process; called once at start-up, before any
// AWS client is made. Until then the product is "om-docdb-control".
void SetUserAgentProduct(std::string_view name, std::string_view version);
std::string UserAgentProduct();

// The header value for `product` ("name/version") under `settings`. Characters a header token
// cannot hold in the application id become "-".
std::string UserAgent(std::string_view product, const AwsSettings& settings);

}  // namespace om::aws
