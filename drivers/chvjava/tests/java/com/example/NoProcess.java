// A driver class without the ProcessEvent method: every event fails.
package com.example;

public class NoProcess {
  public static void Init(String argument) {}

  public static void Shutdown(String text) {}
}
