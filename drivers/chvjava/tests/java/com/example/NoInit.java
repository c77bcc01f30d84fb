// A driver class without the Init method.
package com.example;

public class NoInit {
  public static void Start(String argument) {}
}
