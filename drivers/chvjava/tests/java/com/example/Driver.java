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
  private static String out;

  private static synchronized void write(String line) {
    if (out == null) return;
    try (FileOutputStream f = new FileOutputStream(out, true)) {
      f.write((line + "\n").getBytes(StandardCharsets.UTF_8));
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
    StringBuilder hex = new StringBuilder(2 * buffer.capacity());
    for (int i = 0; i < buffer.capacity(); ++i) hex.append(String.format("%02x", buffer.get(i) & 0xFF));
    Thread t = Thread.currentThread();
    write("EVENT " + t.getId() + " " + System.identityHashCode(t) + " " + buffer.capacity() + " " + hex);
  }

  public static void Shutdown(String text) {
    write("SHUTDOWN " + text);
  }
}
