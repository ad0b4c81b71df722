#pragma once

#include "base/HttpClient.h"

namespace tandrel {

// The network of a test or staging setup, as curl's own options name it, read from the process's
// environment: TANDREL_HTTP_CA_FILE, a PEM file of the only certificate authorities to trust (in
// place of the system's), and TANDREL_HTTP_CONNECT_TO, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"
// entries separated by commas. Certificates and host names are checked as always. Each setting
// found is logged as a warning; without either the configuration is the default one.
HttpClientConfig httpConfigFromEnvironment();

}  // namespace tandrel
