// A driver class for the tests: writes one line per call to the file its
// Init argument names ("out=PATH"; the first channel's wins), so the tests
// can compare what the class saw with what was sent.
//   INIT <argument or "null">
//   EVENT <thread id> <thread identity> <capacity> <hex of the whole buffer>
//   SHUTDOWN <text>
package com.example;

import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;

public class Driver {
  private static final char[] DIGITS = "0123456789abcdef".toCharArray();
  private static String out;
  private static FileOutputStream file;

  private static synchronized void write(String line) {
    if (out == null) return;
    try {
      if (file == null) file = new FileOutputStream(out, true);
      file.write((line + "\n").getBytes(StandardCharsets.UTF_8));
      file.flush();
    } catch (IOException e) {
      throw new RuntimeException(e);
    }
  }

  public static synchronized void Init(String argument) {
    if (argument != null && out == null)
      for (String word : argument.split(" "))
        if (word.startsWith("out=")) out = word.substring(4);
    StringBuilder codes = new StringBuilder();
    if (argument != null)
      argument.codePoints().forEach(c -> codes.append(' ').append(Integer.toHexString(c)));
    write("INIT " + (argument == null ? "null" : argument) + " |" + codes);
  }

  public static void ProcessEvent(ByteBuffer buffer) {
    char[] hex = new char[2 * buffer.capacity()];
    for (int i = 0; i < buffer.capacity(); ++i) {
      int b = buffer.get(i) & 0xFF;
      hex[2 * i] = DIGITS[b >> 4];
      hex[2 * i + 1] = DIGITS[b & 15];
    }
    Thread t = Thread.currentThread();
    write("EVENT " + t.getId() + " " + System.identityHashCode(t) + " " + buffer.capacity() + " " + new String(hex));
  }

  public static void Shutdown(String text) {
    write("SHUTDOWN " + text);
  }
}
