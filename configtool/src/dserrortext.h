// Texts for the error codes of the directory and its client libraries, for
// the administrator. The login form shows the text of code -1 after a failed
// login.
#pragma once

// The text of `code`: "Success" for 0, a constant text for each of the
// table's 583 codes, "No description" for every other code. The caller does
// not free it.
const char* DSErrorText(int code);
