#pragma once

#include "classlib/data/dataset.h"

// A dataset whose rows arrive as data packets and whose changes leave as a delta packet.
class TClientDataSet : public TDataSet {
  Q_GADGET
  KVR_GADGET
  KVR_COMPONENT(TClientDataSet)
  Q_PROPERTY(bool LogChanges READ LogChanges WRITE SetLogChanges)

 public:
  using TDataSet::TDataSet;

  // Assigning a packet replaces the rows and opens the dataset (reopening it when open).
  // Persistent fields are matched by name; a packet that lacks one, or holds it with an
  // incompatible type, is refused with EDatabaseError and changes nothing. Without
  // persistent fields the packet's fields are created.
  void SetData(const Variant& packet);
  Variant GetData() const;  // a packet of the rows as they are now
  Variant Data() const { return GetData(); }

  bool LogChanges() const { return logChanges_; }
  void SetLogChanges(bool value) { logChanges_ = value; }
  int ChangeCount() const { return static_cast<int>(log_.size()); }
  Variant Delta() const;  // a delta packet
  void MergeChangeLog();
  void CancelUpdates();

 private:
  QList<PacketField> packetFields() const;
};
