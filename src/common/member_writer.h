// A binding record class's direct member writer, for native callers that fill records: setting a
// member through its property costs a function dispatch and an argument conversion per member,
// several times the write itself. The binding offers it as the class attribute "_member_writer",
// a capsule named kMemberWriterCapsule holding a MemberWriterApi. A class without it (another
// binding) is written through its properties. Shared by the system and the binding; it includes
// nothing of either.
#pragma once

#include <Python.h>

inline constexpr const char* kMemberWriterCapsule = "tarvesk.member_writer";

struct MemberWriterApi {
  // The slot of member `name` in records of exactly `type`, or -1: not a member of that class, or
  // its property is no longer the binding's own. Needs the GIL.
  int (*slot_of)(PyTypeObject* type, PyObject* name);
  // Writes `value` into member `slot` of `rec`, a record of the class slot_of answered for.
  // Returns 1 when written, 0 when the value is not plainly of the member's kind (the caller goes
  // through the property, which converts it or reports it); never fails. Needs the GIL.
  int (*write)(PyObject* rec, int slot, PyObject* value);
  // A new record of exactly `type`, as calling the class with no arguments makes it, without the
  // call's dispatch. Null with no error set when `type` is not the binding's class or the class
  // was changed since the binding made it (the caller then calls the class); null with an error
  // set when making the record failed. Needs the GIL.
  PyObject* (*make)(PyTypeObject* type);
  // write in two steps, for a caller writing several members of one record: `target` checks the
  // record once and gives its storage (null when write would write nothing), and `write_to` writes
  // a member there as write does. The storage stays valid while the record lives. Need the GIL.
  void* (*target)(PyObject* rec);
  int (*write_to)(void* target, int slot, PyObject* value);
};
