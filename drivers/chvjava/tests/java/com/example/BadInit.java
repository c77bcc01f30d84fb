// A driver class whose Init throws.
package com.example;

import java.nio.ByteBuffer;

public class BadInit {
  public static void Init(String argument) {
    throw new IllegalArgumentException("no such setting: " + argument);
  }

  public static void ProcessEvent(ByteBuffer buffer) {}

  public static void Shutdown(String text) {}
}
