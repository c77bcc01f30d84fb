// A class of the driver's name placed in tessald's working directory, which
// must never be loaded: it would write DECOY into the recording file.
package com.example;

import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;

public class Driver {
  public static void Init(String argument) throws IOException {
    for (String word : argument == null ? new String[0] : argument.split(" "))
      if (word.startsWith("out="))
        try (FileOutputStream f = new FileOutputStream(word.substring(4), true)) {
          f.write("DECOY\n".getBytes(StandardCharsets.UTF_8));
        }
  }

  public static void ProcessEvent(ByteBuffer buffer) {}

  public static void Shutdown(String text) {}
}
