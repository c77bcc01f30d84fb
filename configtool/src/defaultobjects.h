// The configuration objects a prepared directory holds for tessald: the
// containers, the default logging applications, the channels, and the
// logging-server object with its identifier, derived password, rights and
// the two links through which tessald finds its configuration.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

#include "taudit/md5.h"

// TAuditIdentifier: the 32 lower-case hexadecimal digits of the MD5 digest
// over the logging-server object's short name, a backslash and the tree
// name; `digest` (optional) receives the 16 bytes.
std::string ComputeServerIdentifier(std::string_view shortName, std::string_view treeName,
                                    uint8_t digest[MD5_DIGEST_BYTES] = nullptr);

// The default objects of the schema extension (default layout): "Logging
// Services" with Channels, Notifications and Applications, the three default
// applications, the File channel and, with the MySQL switch on and a host
// given, the MySQL channel.
void CreateDefaultObjects();

// The logging-server object in `container` (NULL: "Logging Services" in the
// default layout, the server object's container in the custom layout; a name
// without a leading backslash is relative to the tree root), its password,
// the custom layout's containers and objects, the rights and both links.
// Existing objects are left as they are and the password, rights and links
// are written again. Returns 1; failures are counted in Tool.Failures.
int CreateLoggingServer(const char* container);
