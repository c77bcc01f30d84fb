// LoginToDirectory (see directorylogin.h).
#include "directorylogin.h"

#include <openssl/crypto.h>
#include <string.h>

#include "configuration.h"
#include "dxblist.h"
#include "messages.h"
#include "taudit/osl.h"
#include "taudit/serverpassword.h"

DXBContextRec* LoginToDirectory() {
  char serverName[256] = {}, treeName[256] = {};
  if (!DXBGetServerInfo(serverName, treeName, nullptr)) return nullptr;
  DXBContext anonymous = DXBAuthenticate("TESSALD", nullptr, nullptr);
  if (!anonymous) {
    ServerError(MSG_NO_DXB_HANDLE);
    return nullptr;
  }
  char password[SERVER_PASSWORD_BYTES] = {};
  bool derived = false;
  {
    ValueList list(anonymous);
    if (!list) {
      ServerError(MSG_NO_DXB_STRUCTURE);
      DXBRelease(anonymous);
      return nullptr;
    }
    if (DXBReadDN(serverName, "TAuditLoggingServer", list.get()) <= 0 || list->Count == 0 ||
        strlen(list->Values[0]) > LOGGING_SERVER_DN_CHARS) {
      ServerError(MSG_NO_LOGGING_SERVER_ATTR, serverName);
    } else {
      OSLCopyText(LoggingServerDN, list->Values[0]);
      DXBFreeValues(list.get());
      uint8_t identifier[SERVER_IDENTIFIER_BYTES];
      if (DXBRead(LoggingServerDN, "TAuditIdentifier", list.get()) <= 0 || list->Count == 0 ||
          !DecodeServerIdentifier(list->Values[0], identifier)) {
        ServerError(MSG_NO_IDENTIFIER_ATTR, LoggingServerDN);
      } else {
        derived = DeriveServerPassword(identifier, treeName, password) == 1;
      }
    }
  }
  DXBRelease(anonymous);
  if (!derived) return nullptr;
  DXBContext context = DXBAuthenticate("TESSALD", LoggingServerDN, password);
  OPENSSL_cleanse(password, sizeof password);
  return context;
}
