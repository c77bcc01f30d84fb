// Installing and removing the system's directory schema.
#pragma once

// Defines the attributes and classes of the schema tables, adds the
// attributes to the classes, creates the default objects in the default
// layout and installs the log-schema directory. Nothing stops early: each
// item is reported and the next follows. Returns 1; items that failed for
// another reason than existing already are counted in Tool.Failures.
int ExtendSchema();

// Deletes "Logging Services" with its contents (asking first when it holds
// objects), clears the system's links on the directory server's own object,
// then undefines the classes in reverse table order and the attributes.
// 1 when the removal ran; 0 when it was refused, cancelled or the deletion
// failed (a foreign "Logging Services", Ctrl-C at the question, a deletion the
// directory refused), each counted in Tool.Failures. Undefinitions that the
// directory refuses (objects of the schema left outside "Logging Services")
// are shown as " not removed" and counted in `itemsLeft`: "-remove" fails on
// them, while the commands that extend again right afterwards do not.
int RemoveSchemaReporting(unsigned* itemsLeft);
int RemoveSchema();
