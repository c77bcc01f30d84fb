// Schema extension and removal, driven by the schema tables.
//
// The extension defines every attribute, every class, then adds attributes to
// classes; an item that exists already is reported as such and is no
// failure, so running it again over an installed schema changes nothing. The
// removal deletes "Logging Services" before anything is undefined and never
// touches a foreign object of that name.
#include "schema.h"

#include <string>

#include "defaultobjects.h"
#include "directorylists.h"
#include "display.h"
#include "logschemafiles.h"
#include "messages.h"
#include "names.h"
#include "schematables.h"
#include "toolstate.h"

namespace {

constexpr int FIRST_PROGRESS_ROW = 6;

ConfigDisplay& Display() { return *Tool.Display; }

void DefineAttributes(DXBValueStruct* list) {
  for (const AttributeRow& row : AttributeTable) {
    Display().Heading(MSG_DEFINING_ATTRIBUTES);
    int defined = DXBDefineAttribute(row.Name, row.ObjectID, row.Syntax, row.Fourth,
                                     int(row.Flags & ATTRIBUTE_FLAG_IMMEDIATE),
                                     int(row.Flags & ATTRIBUTE_FLAG_PUBLIC_READ), list);
    Display().Item(row.Name, MessageText(defined ? MSG_CREATED : MSG_NOT_CREATED));
    if (!defined && list->LastError != DXB_ERR_ATTRIBUTE_ALREADY_EXISTS)
      NoteFailure(DirectoryFailure(std::string("Attribute ") + row.Name + " not created", list->LastError));
  }
}

struct ClassLists {
  ValueListPtr SuperClass, Containment, Naming, Mandatory, Optional;
};

void DefineClasses(ClassLists& lists, DXBValueStruct* list) {
  for (const ClassRow& row : ClassTable) {
    if (row.SuperClass == nullptr) continue;  // a class of the directory itself
    Display().Heading(MSG_DEFINING_CLASSES);
    for (DXBValueStruct* l : {lists.SuperClass.get(), lists.Containment.get(), lists.Naming.get(),
                              lists.Mandatory.get()})
      DXBFreeValues(l);
    DXBAddValue(row.SuperClass, lists.SuperClass.get());
    for (const char* name : row.Containment)
      if (name && *name) DXBAddValue(name, lists.Containment.get());
    if (row.NamingAttribute) DXBAddValue(row.NamingAttribute, lists.Naming.get());
    for (const char* name : row.Mandatory)
      if (name && *name) DXBAddValue(name, lists.Mandatory.get());
    int defined = DXBDefineClass(row.Name, row.ObjectID, row.ContainerFlag, lists.SuperClass.get(),
                                 lists.Containment.get(), lists.Naming.get(), lists.Mandatory.get(),
                                 lists.Optional.get(), list);
    int result = MSG_DEFINED;
    if (!defined) {
      result = list->LastError == DXB_ERR_CLASS_ALREADY_EXISTS ? MSG_ALREADY_DEFINED : MSG_DEFINITION_FAILED;
      if (result == MSG_DEFINITION_FAILED)
        NoteFailure(DirectoryFailure(std::string("Class ") + row.Name + " not defined", list->LastError));
    }
    Display().Item(row.Name, MessageText(result));
  }
}

template <typename Table>
void AddAttributesToClasses(const Table& attributes, int heading, DXBValueStruct* list) {
  for (const ClassRow& cls : ClassTable) {
    for (const AttributeRow& attribute : attributes) {
      Display().Heading(heading);
      if (!AttributeBelongsToClass(attribute, cls)) continue;
      int added = DXBAddAttribute(attribute.Name, cls.Name, list);
      int result = MSG_ADDED;
      if (!added) {
        result = list->LastError == DXB_ERR_DUPLICATE_OPTIONAL ? MSG_ALREADY_ADDED : MSG_NOT_ADDED;
        if (result == MSG_NOT_ADDED)
          NoteFailure(DirectoryFailure(std::string("Attribute ") + attribute.Name + " not added to " + cls.Name,
                                       list->LastError));
      }
      Display().Item(std::string(attribute.Name) + " -> " + cls.Name, MessageText(result));
    }
  }
}

// An undefinition of an item that is not there (a schema removed before) is
// no failure.
bool Undefined(int result, const DXBValueStruct* list) {
  return result || list->LastError == DXB_ERR_NO_SUCH_CLASS || list->LastError == DXB_ERR_NO_SUCH_ATTRIBUTE;
}

constexpr const char* NOT_REMOVED = " not removed";

}  // namespace

int ExtendSchema() {
  ValueListPtr list = NewValueList(Tool.Directory);
  ClassLists lists;
  if (list) {
    lists.SuperClass = SharedValueList(list);
    lists.Containment = SharedValueList(list);
    lists.Naming = SharedValueList(list);
    lists.Mandatory = SharedValueList(list);
    lists.Optional = SharedValueList(list);
  }
  if (!list || !lists.SuperClass || !lists.Containment || !lists.Naming || !lists.Mandatory || !lists.Optional) {
    NoteFailure("No directory value list for the schema extension");
    return 1;
  }
  Display().SetProgressRow(FIRST_PROGRESS_ROW);
  Display().ClearScreen();

  DefineAttributes(list.get());
  DefineClasses(lists, list.get());
  AddAttributesToClasses(AttributeTable, MSG_ADDING_OPTIONAL_ATTRIBUTES, list.get());
  AddAttributesToClasses(SystemAttributeTable, MSG_ADDING_SYSTEM_ATTRIBUTES, list.get());

  if (Tool.Layout == ConfigLayout::Default) CreateDefaultObjects();
  list.reset();
  lists = ClassLists{};
  InstallLogSchemas(Tool.LogSchemaDirectory.c_str());
  return 1;
}

int RemoveSchema() { return RemoveSchemaReporting(nullptr); }

int RemoveSchemaReporting(unsigned* itemsLeft) {
  if (itemsLeft) *itemsLeft = 0;
  ValueListPtr list = NewValueList(Tool.Directory);
  if (!list) {
    NoteFailure("No directory value list for the schema removal");
    return 0;
  }
  Display().SetProgressRow(FIRST_PROGRESS_ROW);
  Display().ClearScreen();

  for (const ClassRow& row : RetiredClassTable) {
    Display().Heading(MSG_REMOVING_OBSOLETE_CLASSES);
    DXBUndefineClass(row.Name, list.get());
    Display().Item(row.Name, "");
  }
  for (const AttributeRow& row : RetiredAttributeTable) {
    Display().Heading(MSG_REMOVING_OBSOLETE_ATTRIBUTES);
    DXBUndefineAttribute(row.Name, list.get());
    Display().Item(row.Name, "");
  }

  const std::string container = AbsoluteName(LOGGING_SERVICES);
  char className[DXB_CLASS_NAME_BYTES] = "";
  if (DXBGetObjectDetails(container.c_str(), className, nullptr, nullptr, list.get())) {
    if (!SameName(className, "TAuditServices")) {
      Display().ConfirmDialog(MSG_FOREIGN_LOGGING_SERVICES);
      NoteFailure("Removal refused: 'Logging Services' is an object of class " + std::string(className));
      return 0;
    }
    if (!DXBDeleteObject(container.c_str(), 0, list.get())) {
      if (list->LastError != DXB_ERR_ENTRY_NOT_LEAF) {
        NoteFailure(DirectoryFailure("'Logging Services' not deleted", list->LastError));
        return 0;
      }
      if (Display().ConfirmDialog(MSG_CONFIRM_REMOVAL) != CONFIRM_ENTER) {
        NoteFailure("Removal cancelled");
        return 0;
      }
      if (!DXBDeleteObject(container.c_str(), 1, list.get())) {
        NoteFailure(DirectoryFailure("'Logging Services' and its objects not deleted", list->LastError));
        return 0;
      }
    }
  } else if (list->LastError != DXB_ERR_NO_SUCH_ENTRY) {
    NoteFailure(DirectoryFailure("'Logging Services' not examined", list->LastError));
    return 0;
  }

  unsigned left = 0;
  for (auto row = ClassTable.rbegin(); row != ClassTable.rend(); ++row) {
    if (row->SuperClass == nullptr) continue;  // a class of the directory itself
    Display().Heading(MSG_REMOVING_CLASSES);
    bool undefined = Undefined(DXBUndefineClass(row->Name, list.get()), list.get());
    if (!undefined) ++left;
    Display().Item(row->Name, undefined ? "" : NOT_REMOVED);
  }

  // The directory server's own object holds the links to the logging server
  // and the instrumentation's settings; once no class of ours is left, the
  // logging server they name is gone, and the attributes can only go with
  // their values.
  if (left == 0) {
    ValueListPtr empty = SharedValueList(list);
    for (const AttributeRow& row : AttributeTable) {
      if (!AttributeBelongsToClass(row, ClassTable.back()) || !empty) continue;
      if (DXBRead(Tool.ServerObjectName.c_str(), row.Name, list.get()) > 0 &&
          !DXBWrite(Tool.ServerObjectName.c_str(), row.Name, empty.get()))
        NoteFailure(DirectoryFailure(std::string(row.Name) + " not cleared on the server object", empty->LastError));
    }
  }

  for (const AttributeRow& row : AttributeTable) {
    Display().Heading(MSG_REMOVING_ATTRIBUTES);
    bool undefined = Undefined(DXBUndefineAttribute(row.Name, list.get()), list.get());
    if (!undefined) ++left;
    Display().Item(row.Name, undefined ? "" : NOT_REMOVED);
  }
  Display().Heading(MSG_SCHEMA_REMOVED);
  if (itemsLeft) *itemsLeft = left;
  return 1;
}
