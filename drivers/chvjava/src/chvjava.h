// The Java driver chvjava: hands every event to a driver class written in
// Java, running in a Java VM inside tessald through JNI. The channel object
// names the class (TAuditJavaDriver, dotted); the class has three static
// methods:
//
//   public static void Init(String)                  once per channel
//   public static void ProcessEvent(ByteBuffer)      once per event
//   public static void Shutdown(String)              once per channel
//
// ProcessEvent gets a direct buffer of 5192 bytes, valid only during the
// call: a copy of the record's bytes 0 to 5143 (little-endian words) and, at
// 5144 to 5191, twelve 32-bit words standing for the record's pointers in
// the order FilterName, Component, Originator, Target, SubTarget, Text1,
// Text2, Text3, Data, Signature, AckSignal, Next: 0 for none, the part's
// offset in the buffer when it lies in the payload, 0xFFFFFFFF when it lies
// outside the record. Java never sees or writes the server's own record.
//
// One VM serves every channel of the process and is never destroyed. It is
// created with the class path of the class folder (TAUDIT_JAVA_CLASS_DIR, by
// default the folder this library was loaded from) and with -Xrs, so that
// SIGTERM stays tessald's. A thread that calls the class is attached at its
// first call and stays attached until it ends.
//
// The code is a static library (chvjava_core) so that unit tests reach the
// configuration, the class path and the buffer image; chvjava.so adds only
// the three exported entry points.
#pragma once

#include <jni.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "taudit/driverabi.h"

constexpr const char* JAVA_TITLE = "CHVJAVA";
constexpr size_t JAVA_IMAGE_BYTES = 5192;           // what the class's buffer holds
constexpr size_t JAVA_IMAGE_POINTER_WORDS = 12;     // 5144..5191
constexpr uint32_t JAVA_POINTER_OUTSIDE = 0xFFFFFFFFu;
constexpr size_t JAVA_PATH_CHARS = 255;             // longest class-path piece
constexpr uint32_t JAVA_CLASS_PATH_STEP = 255;      // the option text grows by this much
constexpr const char* JAVA_CLASS_PATH_PREFIX = "-Djava.class.path=";
// A thread whose stack is smaller than this is not attached: the class runs
// on the caller's stack.
constexpr size_t JAVA_MIN_STACK_BYTES = 512 * 1024;

struct JavaChannel {
  JavaVM* vm;                   // the VM the channel uses; NULL until Init succeeds
  char* classPathOption;        // JAVA_CLASS_PATH_PREFIX + the class path (owned)
  char* className;              // TAuditJavaDriver with '.' as '/' (owned); NULL when none
  char* initArgument;           // the class's Init argument (owned) or NULL
  int32_t largeDataLimit;       // MaxDataSize that Init declares
  uint32_t classPathCapacity;   // bytes of classPathOption
  // Found once at Init and kept: the class (a global reference) and its
  // ProcessEvent method, which a missing method leaves NULL (then each event
  // looks again, and fails as before). Fixed after Init.
  jclass driverClass;
  std::atomic<jmethodID> processEvent;
};

int JavaInit(DriverInitBlock* block);
int JavaProcessEvent(const EventRecord* event, JavaChannel* channel);
int JavaShutdown(JavaChannel* channel);

// Reads TAuditJavaDriver and TAuditConfiguration into the channel; 0 only
// when no value list can be made.
int JavaReadConfiguration(DXBContextRec* directory, JavaChannel* channel, const char* channelDN);

// Builds the channel's class-path option from the class folder: the folder
// and its jars, then <folder>/java/logdriver and its tree, depth first.
// 0 when no memory.
int JavaBuildClassPath(JavaChannel* channel, const char* folder);
// Appends the directory at path and its jar files (with recursive, also its
// subdirectories, each entered once) to the class-path option; dir is open
// on path. Paths over JAVA_PATH_CHARS are skipped with a console line.
int createClassPath(JavaChannel* channel, struct OSLDir* dir, const char* path, int recursive);
// The class folder: TAUDIT_JAVA_CLASS_DIR, else the folder of this library.
// Writes at most `bytes` bytes; 0 when none can be found.
int JavaClassFolder(char* folder, size_t bytes);

// The 5192-byte image of the record that the class receives.
void JavaBuildImage(const EventRecord* event, uint8_t image[JAVA_IMAGE_BYTES]);

// The Init argument as a Java string: UTF-8 decoded (invalid bytes as
// U+FFFD, characters beyond U+FFFF as surrogate pairs), NULL on failure.
jstring JavaNewString(JNIEnv* env, const char* utf8);

// Prints the exception's message as the text of a console line (never as a
// format); also into text when given.
void logException(JNIEnv* env, jthrowable exception, std::string* text = nullptr);

// The library-wide VM (NULL when the library holds none) and its users;
// changed only by Init and Shutdown.
extern JavaVM* LibraryVM;
extern int LibraryVMUsers;
