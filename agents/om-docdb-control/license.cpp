/*
 * Fills the name and version into a fixed licence notice and returns it as one string; the notice
 * is itself the format string, so a percent sign added to its wording would be read as the start
 * of a placeholder.
 */
#include "agents/om-docdb-control/options.h"
#include "core/textfmt/format.h"

namespace om::docdbcontrol {

std::string LicenseNotice() {
  return fmt::Sprintf(
      "%s %s\n"
      "Copyright Ombrix. All rights reserved.\n"
      "\n"
      "This program is part of the Ombrix monitoring service. You may install and run it only to\n"
      "monitor your own systems with an active Ombrix account, under the terms of service you\n"
      "accepted for that account. You may not sell, sublicense or redistribute it, or modify or\n"
      "reverse engineer it except where the law allows this despite these terms.\n"
      "\n"
      "The program is provided \"as is\", without warranty of any kind. To the extent the law\n"
      "allows, Ombrix is not liable for any damage arising from its use.\n",
      kName, kVersion);
}

}  // namespace om::docdbcontrol
