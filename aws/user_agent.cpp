/*
 * Builds the User-Agent text for AWS requests. The process-wide product string is set and copied
 * out under a mutex. UserAgent takes its product as an argument and does not read that shared
 * string itself.
 */
#include "aws/user_agent.h"

#include <cctype>

#include "core/sync/mutex.h"

namespace om::aws {

namespace {

struct Product {
  Mutex mu;
  std::string text GUARDED_BY(mu) = "om-docdb-control";
};
Product& TheProduct() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static Product* product = new Product();
  return *product;
}

bool TokenChar(char c) {
  // The cast matters: isalnum is undefined for negative char values.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

void SetUserAgentProduct(std::string_view name, std::string_view version) {
  Product& p = TheProduct();
  MutexLock lock(&p.mu);
  p.text = std::string(name) + "/" + std::string(version);
}

std::string UserAgentProduct() {
  Product& p = TheProduct();
  MutexLock lock(&p.mu);
  return p.text;
}

std::string UserAgent(std::string_view product, const AwsSettings& settings) {
  // The build names the platform (OM_AWS_OS_FAMILY, OM_AWS_ARCH).
  std::string ua = std::string(product) + " ua/2.1 os/" + OM_AWS_OS_FAMILY + " lang/cpp md/arch#" +
                   OM_AWS_ARCH + " cfg/retry-mode#" +
                   std::string(RetryModeName(settings.retry_mode));
  if (!settings.app_id.empty()) {
    ua += " app/";
    // Each character outside the token set becomes a dash: "my app/1" is sent as "my-app-1".
    for (char c : settings.app_id) ua += TokenChar(c) ? c : '-';
  }
  return ua;
}

}  // namespace om::aws
