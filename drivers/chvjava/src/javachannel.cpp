// A Java channel's life: the VM it joins, the class's Init, each event's
// call, the class's Shutdown.
//
// Threads: Init and Shutdown come from tessald's main and signal-waiting
// threads, one at a time; they alone change LibraryVM and LibraryVMUsers.
// ProcessEvent comes from the storage and notification threads at once and
// reads only what Init fixed.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "chvjava.h"
#include "taudit/driveralloc.h"
#include "taudit/driverframe.h"
#include "taudit/osl.h"
#include "taudit/osldir.h"

JavaVM* LibraryVM = nullptr;
int LibraryVMUsers = 0;

namespace {

// A console line, also kept as the channel's ErrorText so that event
// 0x10007 says why Init failed.
void InitFailed(DriverInitBlock* block, std::string_view text) {
  OSLError(JAVA_TITLE, "%.*s", int(text.size()), text.data());
  OSLCopyText(block->ErrorText, text);
}

// The text of a failure with the VM's code.
std::string WithCode(const char* text, jint code) { return text + std::to_string(code); }

// Whatever a failed JNI step left pending is described and cleared, so the
// next call does not run with an exception pending.
void ClearPending(JNIEnv* env) {
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
  }
}

// Detaches a thread that the event calls attached when it ends.
pthread_key_t AttachedKey;
pthread_once_t AttachedKeyOnce = PTHREAD_ONCE_INIT;
void DetachAtExit(void* vm) { static_cast<JavaVM*>(vm)->DetachCurrentThread(); }
void MakeAttachedKey() { pthread_key_create(&AttachedKey, DetachAtExit); }

size_t CallerStackBytes() {
  pthread_attr_t attributes;
  size_t bytes = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &bytes);
    pthread_attr_destroy(&attributes);
  }
  return bytes;
}

enum class Attach { Failed, WasAttached, AttachedNow };

// The calling thread's environment on vm, attaching it when it is not
// attached. A thread with too small a stack is not attached: the class
// would run out of stack on it.
Attach AttachThread(JavaVM* vm, JNIEnv** env, jint* code) {
  *code = vm->GetEnv(reinterpret_cast<void**>(env), JNI_VERSION_1_4);
  if (*code == JNI_OK) return Attach::WasAttached;
  size_t stack = CallerStackBytes();
  if (stack < JAVA_MIN_STACK_BYTES) {
    *code = JNI_ERR;
    return Attach::Failed;
  }
  *code = vm->AttachCurrentThread(reinterpret_cast<void**>(env), nullptr);
  return *code == JNI_OK ? Attach::AttachedNow : Attach::Failed;
}

void AttachFailedLine() {
  OSLError(JAVA_TITLE, "%s", "Attach failed\n");
  size_t stack = CallerStackBytes();
  if (stack < JAVA_MIN_STACK_BYTES)
    OSLError(JAVA_TITLE, "The calling thread's stack of %zu bytes is below the %zu bytes a Java class needs",
             stack, JAVA_MIN_STACK_BYTES);
}

// Init steps 1 and 2: the channel joins the library's VM, which is found or
// created first when the library holds none.
JNIEnv* JoinVM(DriverInitBlock* block, JavaChannel* c, bool* attachedHere) {
  JNIEnv* env = nullptr;
  jint code = 0;
  *attachedHere = false;
  if (LibraryVM == nullptr) {
    // A VM that already runs in the process is asked for first: on this VM,
    // a second JNI_CreateJavaVM fails and hides the first from then on.
    JavaVM* vm = nullptr;
    jsize found = 0;
    code = JNI_GetCreatedJavaVMs(&vm, 1, &found);
    if (code == JNI_OK && found == 1) {
      Attach a = AttachThread(vm, &env, &code);
      if (a == Attach::Failed) {
        InitFailed(block, WithCode("Can't attach to current jvm: error ", code));
        return nullptr;
      }
      *attachedHere = a == Attach::AttachedNow;
    } else {
      JavaVMOption options[2] = {{c->classPathOption, nullptr}, {const_cast<char*>("-Xrs"), nullptr}};
      JavaVMInitArgs arguments{};
      arguments.version = JNI_VERSION_1_4;
      arguments.nOptions = 2;
      arguments.options = options;
      arguments.ignoreUnrecognized = JNI_TRUE;
      code = JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &arguments);
      if (code != JNI_OK) {
        InitFailed(block, WithCode("VM creation failed: error ", code));
        return nullptr;
      }
    }
    LibraryVM = vm;
  } else {
    Attach a = AttachThread(LibraryVM, &env, &code);
    if (a == Attach::Failed) {
      InitFailed(block, WithCode("Can't attach to current jvm: error ", code));
      return nullptr;
    }
    *attachedHere = a == Attach::AttachedNow;
  }
  ++LibraryVMUsers;
  c->vm = LibraryVM;
  return env;
}

// Init steps 3 to 7 on the joined VM; false (with its line printed and kept
// in ErrorText) on a failure.
bool StartClass(DriverInitBlock* block, JNIEnv* env, JavaChannel* c) {
  auto fail = [&](const char* text) {
    ClearPending(env);
    InitFailed(block, text);
    return false;
  };
  if (env->FindClass("java/lang/String") == nullptr) return fail("Could not find java.lang.String class,aborting.");
  jstring argument = nullptr;
  if (env->NewStringUTF("Init") == nullptr ||
      (c->initArgument != nullptr && (argument = JavaNewString(env, c->initArgument)) == nullptr))
    return fail("Could not create argument string,aborting");
  jclass found = c->className != nullptr ? env->FindClass(c->className) : nullptr;
  if (found == nullptr) return fail("Could not find main class,aborting");
  jmethodID init = env->GetStaticMethodID(found, "Init", "(Ljava/lang/String;)V");
  if (init == nullptr) return fail("Could not initialize main class,aborting");
  env->CallStaticVoidMethod(found, init, argument);
  if (jthrowable exception = env->ExceptionOccurred()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
    constexpr const char* kLine = "Exception in init method of main class,aborting:";
    OSLError(JAVA_TITLE, "%s", kLine);
    std::string message;
    logException(env, exception, &message);
    OSLCopyText(block->ErrorText, std::string(kLine) + " " + message);
    return false;
  }
  c->driverClass = static_cast<jclass>(env->NewGlobalRef(found));
  if (c->driverClass == nullptr) return fail(DRIVER_ERROR_NO_MEMORY);
  c->processEvent = env->GetStaticMethodID(found, "ProcessEvent", "(Ljava/nio/ByteBuffer;)V");
  if (c->processEvent.load() == nullptr) env->ExceptionClear();  // each event looks again
  return true;
}

void ReleaseTexts(JavaChannel* c) {
  free(c->classPathOption);
  free(c->className);
  free(c->initArgument);
}

}  // namespace

int JavaInit(DriverInitBlock* block) {
  JavaChannel* c = DriverBeginInit<JavaChannel>(block);
  if (c == nullptr) return 0;
  if (!DriverReadChannelConfiguration(block, c, JavaReadConfiguration)) return 0;
  if (!DriverRegisterChannel(block, c)) return 0;
  if (LibraryVM == nullptr) {
    char folder[OSL_DIR_PATH_BYTES];
    if (!JavaClassFolder(folder, sizeof folder)) {
      InitFailed(block, "The Java class folder cannot be found");
      return 0;
    }
    if (!JavaBuildClassPath(c, folder)) {
      DriverSetError(block, DRIVER_ERROR_NO_MEMORY);
      return 0;
    }
  }
  bool attachedHere = false;
  JNIEnv* env = JoinVM(block, c, &attachedHere);
  if (env == nullptr) return 0;
  bool started = false;
  if (env->PushLocalFrame(16) == 0) {
    started = StartClass(block, env, c);
    env->PopLocalFrame(nullptr);
  } else {
    ClearPending(env);
    InitFailed(block, DRIVER_ERROR_NO_MEMORY);
  }
  if (!started) {
    --LibraryVMUsers;
    if (attachedHere) c->vm->DetachCurrentThread();
    c->vm = nullptr;
    return 0;
  }
  block->Capabilities |= DRIVER_CAP_MAX_DATA_SIZE;
  block->MaxDataSize = uint32_t(c->largeDataLimit);
  DriverStartRunning(nullptr, nullptr, nullptr);
  return 1;
}

int JavaProcessEvent(const EventRecord* event, JavaChannel* c) {
  DriverSetTGid();
  if (c == nullptr || c->vm == nullptr) return 1;
  if (event == nullptr) return 0;
  JNIEnv* env = nullptr;
  jint code = 0;
  Attach a = AttachThread(c->vm, &env, &code);
  if (a == Attach::Failed) {
    AttachFailedLine();
    return 0;
  }
  if (a == Attach::AttachedNow) {
    // The thread stays attached for its next events; its end detaches it.
    pthread_once(&AttachedKeyOnce, MakeAttachedKey);
    pthread_setspecific(AttachedKey, c->vm);
  }
  // An attached thread that never returns to Java frees no local reference
  // by itself: every call gets a frame of its own.
  if (env->PushLocalFrame(8) != 0) {
    ClearPending(env);
    return 0;
  }
  int result = 0;
  jmethodID method = c->processEvent.load();
  if (method == nullptr) {
    method = env->GetStaticMethodID(c->driverClass, "ProcessEvent", "(Ljava/nio/ByteBuffer;)V");
    if (method != nullptr) c->processEvent.store(method);
  }
  if (method == nullptr) {
    ClearPending(env);
  } else {
    alignas(8) uint8_t image[JAVA_IMAGE_BYTES];
    JavaBuildImage(event, image);
    jobject buffer = env->NewDirectByteBuffer(image, jlong(sizeof image));
    if (buffer == nullptr) {
      OSLError(JAVA_TITLE, "%s", "Error creating byte buffer for event.");
      ClearPending(env);
    } else {
      env->CallStaticVoidMethod(c->driverClass, method, buffer);
      if (jthrowable exception = env->ExceptionOccurred()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        logException(env, exception);
      } else {
        result = 1;
      }
    }
  }
  env->PopLocalFrame(nullptr);
  return result;
}

int JavaShutdown(JavaChannel* c) {
  DriverSetTGid();
  if (c != nullptr && c->vm != nullptr) {
    JNIEnv* env = nullptr;
    jint code = 0;
    Attach a = AttachThread(c->vm, &env, &code);
    if (a == Attach::Failed) {
      AttachFailedLine();
      return 0;
    }
    if (env->PushLocalFrame(8) == 0) {
      jmethodID shutdown = env->GetStaticMethodID(c->driverClass, "Shutdown", "(Ljava/lang/String;)V");
      jstring text = shutdown != nullptr ? env->NewStringUTF("Shutdown") : nullptr;
      if (text != nullptr) env->CallStaticVoidMethod(c->driverClass, shutdown, text);
      ClearPending(env);
      env->PopLocalFrame(nullptr);
    } else {
      ClearPending(env);
    }
    env->DeleteGlobalRef(c->driverClass);
    if (a == Attach::AttachedNow) c->vm->DetachCurrentThread();
    if (--LibraryVMUsers == 0) LibraryVM = nullptr;  // forgotten, never destroyed
  }
  if (c != nullptr) {
    DriverUnregister(c);
    ReleaseTexts(c);
    DriverDelete(c);
  }
  return DriverFinishShutdown();
}

void logException(JNIEnv* env, jthrowable exception, std::string* text) {
  if (exception == nullptr) return;
  jclass type = env->GetObjectClass(exception);
  jmethodID getMessage = type != nullptr ? env->GetMethodID(type, "getMessage", "()Ljava/lang/String;") : nullptr;
  if (getMessage == nullptr) {
    env->ExceptionClear();
    return;
  }
  jstring message = static_cast<jstring>(env->CallObjectMethod(exception, getMessage));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    message = nullptr;
  }
  const char* chars = message != nullptr ? env->GetStringUTFChars(message, nullptr) : nullptr;
  if (chars == nullptr) {
    env->ExceptionClear();
    OSLError(JAVA_TITLE, "%s", "\rException message can not be retrieved\n");
    return;
  }
  OSLError(JAVA_TITLE, "%s", chars);
  if (text != nullptr) *text = chars;
  env->ReleaseStringUTFChars(message, chars);
}
