// SPDX-License-Identifier: GPL-3.0-or-later
// clNorvObject / clNorvObjectList: an intrusive doubly linked list whose members know their
// neighbours and their owning list. A list destroys only the members it owns.
#pragma once
#include <cstdint>

namespace korv::ui {

class clNorvObjectList;

class clNorvObject {
 public:
  clNorvObject() = default;
  virtual ~clNorvObject() = default;
  clNorvObject(const clNorvObject&) = delete;
  clNorvObject& operator=(const clNorvObject&) = delete;

  // Two queries that answer 0 here and are not overridden anywhere in the system.
  virtual int32_t Query1() const { return 0; }
  virtual int32_t Query2() const { return 0; }

  int32_t kind = 0;  // 0 plain object, 1 list
  clNorvObject* previous = nullptr;
  clNorvObject* next = nullptr;
  clNorvObjectList* owner = nullptr;  // the list that destroys this object, or none
};

class clNorvObjectList : public clNorvObject {
 public:
  clNorvObjectList() { kind = 1; }
  ~clNorvObjectList() override;

  // Destroys every member owned by this list and unlinks the others; the list is empty after.
  virtual void Clear();

  // Links the object after the last member. Does nothing for none.
  void Append(clNorvObject* object);
  // With `after` none the object becomes the head; else it is linked right after `after`.
  void InsertAfter(clNorvObject* object, clNorvObject* after);
  // Unlinks the object; its owner stays as it was.
  void Remove(clNorvObject* object);

  clNorvObject* Head() const { return head; }
  clNorvObject* Last() const;
  int Count() const;

  clNorvObject* head = nullptr;
};

}  // namespace korv::ui
