// A driver class whose ProcessEvent throws for events with Value1 7 and
// takes the others.
package com.example;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;

public class Refuser {
  public static void Init(String argument) {}

  public static void ProcessEvent(ByteBuffer buffer) {
    if (buffer.order(ByteOrder.LITTLE_ENDIAN).getInt(44) == 7)
      throw new IllegalStateException("refused by the class");
  }

  public static void Shutdown(String text) {
    throw new IllegalStateException("shutdown refused");
  }
}
