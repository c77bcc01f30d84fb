// A driver class that the tests pack into a jar.
package com.example;

import java.nio.ByteBuffer;

public class Packed {
  public static void Init(String argument) {}

  public static void ProcessEvent(ByteBuffer buffer) {}

  public static void Shutdown(String text) {}
}
