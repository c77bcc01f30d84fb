// The benchmark's class: reads three header words of each event.
package com.example;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;

public class Count {
  public static long sum;

  public static void Init(String argument) {}

  public static void ProcessEvent(ByteBuffer buffer) {
    ByteBuffer b = buffer.order(ByteOrder.LITTLE_ENDIAN);
    sum += b.getInt(0) + b.getInt(24) + b.getInt(32);
  }

  public static void Shutdown(String text) {}
}
