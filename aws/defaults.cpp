// The factories the agent calls: the process's environment and xnet's transport.
#include "aws/docdb_client.h"
#include "aws/ssm.h"

namespace om::aws {

namespace {
AwsEnvironment ProcessEnvironment() {
  AwsEnvironment e;
  e.env = ProcessEnv();
  e.transport = XnetTransport();
  return e;
}
}  // namespace

std::shared_ptr<DocdbResolver> NewAwsDocdbResolver() {
  return NewAwsDocdbResolver(ProcessEnvironment());
}

config::ParameterStoreFactory NewSsmParameterStoreFactory() {
  return NewSsmParameterStoreFactory(ProcessEnvironment());
}

}  // namespace om::aws
