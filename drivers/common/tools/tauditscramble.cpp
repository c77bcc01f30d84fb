// tauditscramble KEY: reads a password from the first line of standard input
// and prints its ScrambledPassword keyed with KEY (the matching user name),
// the form channel objects store. The password is read from standard input,
// never from the command line, so that it does not show in the process list.
#include <stdio.h>
#include <string.h>

#include "taudit/scrambled.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: tauditscramble KEY < password\n");
    return 2;
  }
  char password[SCRAMBLED_FIELD_BYTES + 2] = {};
  if (fgets(password, sizeof password, stdin) == nullptr) password[0] = '\0';
  password[strcspn(password, "\r\n")] = '\0';
  char stored[SCRAMBLED_FIELD_BYTES];
  if (strlen(password) == 0 || DoBase64(argv[1], password, stored, sizeof stored) == 0) {
    fprintf(stderr, "tauditscramble: key of 1 to %zu and password of 1 to %zu characters needed\n",
            SCRAMBLED_MAX_WRITE, SCRAMBLED_MAX_WRITE);
    return 1;
  }
  printf("%s\n", stored);
  return 0;
}
