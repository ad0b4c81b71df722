/*
 * Builds an HTTP client configuration from two environment variables; one that is unset or empty
 * leaves its field at the default and logs nothing.
 */
#include "platform/NetworkEnvironment.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/Log.h"

namespace tandrel {

HttpClientConfig httpConfigFromEnvironment() {
    HttpClientConfig config;
    if (const char* file = std::getenv("TANDREL_HTTP_CA_FILE"); file && *file) {
        config.caFile = std::string(file);
        writeLog(std::string("Trusting only the certificate authorities in ") + file, UpdateLogLevel::warning, "Startup");
    }
    if (const char* entries = std::getenv("TANDREL_HTTP_CONNECT_TO"); entries && *entries) {
        std::string_view rest(entries);
        while (!rest.empty()) {
            // For "a,,b" the passes yield "a", "" and "b", and the empty one is dropped. Without a
            // comma, substr gets npos as its length and returns the whole remainder.
            const std::size_t comma = rest.find(',');
            const std::string_view entry = rest.substr(0, comma);
            if (!entry.empty()) config.connectTo.emplace_back(entry);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        writeLog(std::string("Connecting through ") + entries, UpdateLogLevel::warning, "Startup");
    }
    return config;
}

}  // namespace tandrel
