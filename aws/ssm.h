// The parameter store (AWS Systems Manager) over the JSON 1.1 protocol: GetParametersByPath with
// decryption, one page per call.
#pragma once

#include <memory>

#include "aws/client.h"
#include "aws/docdb_client.h"
#include "config/parameter_store.h"

namespace om::aws {

// A client that sends through `client` (its signing name must be "ssm").
std::unique_ptr<config::ParameterStoreClient> NewSsmClient(std::shared_ptr<ApiClient> client);

// Makes the parameter-store client: the region from AWS_REGION, AWS_DEFAULT_REGION or the
// profile, the endpoint (AWS_ENDPOINT_URL_SSM, AWS_ENDPOINT_URL or the public one) and the default
// credential chain. Errors of any of these are returned by the factory.
config::ParameterStoreFactory NewSsmParameterStoreFactory();
config::ParameterStoreFactory NewSsmParameterStoreFactory(AwsEnvironment environment);

}  // namespace om::aws
