// Reading an SMTP channel's settings from its channel object.
#include <string.h>

#include <string>

#include "chvsmtp.h"
#include "taudit/driveralloc.h"
#include "taudit/drivervalues.h"
#include "taudit/osl.h"
#include "taudit/scrambled.h"

namespace {

// A credential in the SMTPEncodeBase64 form; false when it is too long for
// its field (nothing is cut: a cut name would log in as someone else).
bool EncodeCredential(const char* text, char (&field)[SMTP_TEXT_BYTES]) {
  // With 183 characters the text takes 61 groups, so 244 characters in four lines, 8 bytes of line
  // ends and the NUL: 253 of the field's 256 bytes. With 184 it would need 257.
  if (strlen(text) > SMTP_MAX_CREDENTIAL) return false;
  SMTPEncodeBase64(text, field);
  return true;
}

char* CopyText(const char* text) {
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(DriverAllocate(n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

bool IsSeparator(char c) { return c == ' ' || c == ',' || c == ';'; }

}  // namespace

char* SMTPSplitRecipients(const char* value) {
  size_t n = strlen(value);
  // Each entry gains a NUL, which a separator's byte pays for except after the last one; the
  // closing empty entry takes one more. "a,b" (3 bytes) fills all 5.
  char* list = static_cast<char*>(DriverAllocate(n + 2));
  if (list == nullptr) return nullptr;
  size_t at = 0;
  for (size_t i = 0; i < n;) {
    while (i < n && IsSeparator(value[i])) ++i;
    if (i == n) break;
    while (i < n && !IsSeparator(value[i])) list[at++] = value[i++];
    list[at++] = '\0';
  }
  // A value of separators alone gives just this empty entry, so the dialogue sends no RCPT TO.
  list[at] = '\0';
  return list;
}

int SMTPReadConfiguration(DXBContextRec* directory, SMTPChannel* c, const char* dn) {
  DriverValueList values(directory);
  if (values.list == nullptr) return 0;

  if (const char* options = values.First(dn, "TAuditSMTPOptions")) c->Options = OSLAtoI32(options);
  if (const char* host = values.First(dn, "TAuditSMTPHost")) OSLCopyText(c->Host, host);

  std::string user;
  if (const char* text = values.First(dn, "TAuditSMTPUser")) user = text;
  // An empty name is not encoded: its form would be CR LF, which Greet would take for a login.
  if (!user.empty() && !EncodeCredential(user.c_str(), c->UserBase64)) return 0;
  if (const char* stored = values.First(dn, "TAuditSMTPPassword")) {
    char password[SCRAMBLED_FIELD_BYTES];
    // Undoing the stored form takes the user name, so that is read first. A failure counts as an
    // empty password.
    if (!UndoBase64(user.c_str(), stored, password, sizeof password)) password[0] = '\0';
    bool fits = EncodeCredential(password, c->PasswordBase64);
    explicit_bzero(password, sizeof password);
    if (!fits) return 0;
  }

  if (const char* sender = values.First(dn, "TAuditSMTPSender")) OSLCopyText(c->Sender, sender);
  if (const char* recipients = values.First(dn, "TAuditSMTPRecipient")) {
    c->Recipients = SMTPSplitRecipients(recipients);
    if (c->Recipients == nullptr) return 0;
  }
  if (const char* subject = values.First(dn, "TAuditSMTPSubject")) OSLCopyText(c->Subject, subject);
  const char* message = values.First(dn, "TAuditSMTPMessage");
  // The default is copied too, because ReleaseChannel frees Message.
  c->Message = CopyText(message != nullptr ? message : "no message");
  return c->Message != nullptr;
}
