// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/norvobject.h"

namespace korv::ui {

// Keeps an intrusive doubly linked list through head and the previous and next fields of the
// members. Linking never sets owner; that field alone decides whether Clear deletes a member or
// just unlinks it.
clNorvObjectList::~clNorvObjectList() { clNorvObjectList::Clear(); }

void clNorvObjectList::Clear() {
  clNorvObject* o = head;
  // Emptied first, so a member's destructor that looks at the list finds no members.
  head = nullptr;
  while (o) {
    // Read before delete, which ends the member's life and its next field.
    clNorvObject* following = o->next;
    o->previous = nullptr;
    o->next = nullptr;
    if (o->owner == this) delete o;
    o = following;
  }
}

void clNorvObjectList::Append(clNorvObject* object) {
  if (!object) return;
  InsertAfter(object, Last());
}

void clNorvObjectList::InsertAfter(clNorvObject* object, clNorvObject* after) {
  if (!object) return;
  if (!after) {
    object->previous = nullptr;
    object->next = head;
    if (head) head->previous = object;
    head = object;
    return;
  }
  object->previous = after;
  object->next = after->next;
  if (after->next) after->next->previous = object;
  after->next = object;
}

void clNorvObjectList::Remove(clNorvObject* object) {
  if (!object) return;
  if (object == head) {
    // The head has no predecessor to relink, so head itself moves on.
    head = object->next;
    if (head) head->previous = nullptr;
  } else {
    if (object->previous) object->previous->next = object->next;
    if (object->next) object->next->previous = object->previous;
  }
  object->previous = nullptr;
  object->next = nullptr;
}

clNorvObject* clNorvObjectList::Last() const {
  clNorvObject* o = head;
  while (o && o->next) o = o->next;
  return o;
}

int clNorvObjectList::Count() const {
  int n = 0;
  for (clNorvObject* o = head; o; o = o->next) ++n;
  return n;
}

}  // namespace korv::ui
