// The DocumentDB service over the AWS query protocol (DocumentDB's management API is served by the
// RDS endpoint: signing name "rds", Version 2014-10-31), and the wiring of the default resolver.
#pragma once

#include <memory>

#include "aws/client.h"
#include "aws/credentials.h"
#include "aws/docdb_service.h"

namespace om::aws {

// A DocumentDB service that sends through `client` (its signing name must be "rds").
std::shared_ptr<DocdbService> NewDocdbService(std::shared_ptr<ApiClient> client);

// The resolver on an explicit environment. Resolve(region) checks the region (an empty one is
// taken from AWS_REGION, AWS_DEFAULT_REGION or the profile), the endpoint and the named profile,
// and builds the credential chain; credentials themselves are fetched on the first request.
std::shared_ptr<DocdbResolver> NewAwsDocdbResolver(AwsEnvironment environment);

}  // namespace om::aws
