/*
 * Relays a dataset's notices to the data links registered with a source, then raises the source's
 * own events. Dataset, source and links hold plain pointers to one another, so a source or link
 * that is destroyed or re-pointed takes itself out of the other side's list. Attaching a dataset
 * and switching the source on or off use the same notice path as an opening or closing.
 */
#include "classlib/data/datasource.h"

#include <algorithm>

KVR_REGISTER_COMPONENT(TDataSource)

TDataSource::TDataSource(TComponent* AOwner) : TComponent(AOwner) {}

TDataSource::~TDataSource() {
  if (dataset_) std::erase(dataset_->sources_, this);
  dataset_ = nullptr;
  // Each link loses its source before its hook runs, so it already reads as inactive there. The
  // loop uses a copy because a hook may re-point links.
  const auto links = links_;
  links_.clear();
  for (TDataLink* l : links) {
    l->source_ = nullptr;
    l->ActiveChanged();
  }
}

void TDataSource::SetDataSet(TDataSet* dataset) {
  if (dataset == dataset_) return;
  if (dataset_) std::erase(dataset_->sources_, this);
  dataset_ = dataset;
  if (dataset_) dataset_->sources_.push_back(this);
  notice(int(TDataSet::Notice::Active), nullptr, 0);
}

void TDataSource::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  notice(int(TDataSet::Notice::Active), nullptr, 0);
}

void TDataSource::notice(int kind, TField* field, int distance) {
  using N = TDataSet::Notice;
  const N n = static_cast<N>(kind);
  // Active still passes when disabled: it is how links learn that SetEnabled(false) has cut them
  // off.
  if (!enabled_ && n != N::Active) return;
  const auto links = links_;
  for (TDataLink* l : links) {
    // An earlier hook may have detached or destroyed this link, so the copied pointer is used only
    // while the live list still holds it.
    if (std::ranges::find(links_, l) == links_.end()) continue;
    switch (n) {
      case N::Active: l->ActiveChanged(); break;
      case N::State: l->EditingChanged(); break;
      case N::DataSet: l->DataSetChanged(); break;
      case N::Scroll: l->DataSetScrolled(distance); break;
      case N::Record: l->RecordChanged(field); break;
      case N::UpdateData: l->UpdateData(); break;
      case N::Reopened: l->DataSetReopened(); break;
    }
  }
  // No comparison here: a reload can go from dsBrowse back to dsBrowse, which the test below would
  // take for no change.
  if (n == N::Reopened) {
    lastState_ = State();
    if (OnStateChange) OnStateChange(this);
  } else if (n == N::Active || n == N::State) {
    if (State() != lastState_) {
      // Stored before the handler runs, so a notice raised from inside it compares against the new
      // state.
      lastState_ = State();
      if (OnStateChange) OnStateChange(this);
    }
  } else if (n != N::UpdateData) {
    if (OnDataChange) OnDataChange(this, field);
  }
}

void TDataSource::SetPropertyByName(const QString& name, const QVariant& value) {
  if (name == QLatin1String("DataSet")) SetDataSet(FindSiblingAs<TDataSet>(value.toString()));
  else TComponent::SetPropertyByName(name, value);
}

void TDataSource::BindEvent(const QString& event, const std::any& handler) {
  if (event == QLatin1String("OnStateChange")) BindHandler(OnStateChange, handler, event);
  else if (event == QLatin1String("OnDataChange")) BindHandler(OnDataChange, handler, event);
  else TComponent::BindEvent(event, handler);
}

TDataLink::~TDataLink() {
  if (source_) std::erase(source_->links_, this);
}

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == source_) return;
  if (source_) std::erase(source_->links_, this);
  source_ = source;
  if (source_) source_->links_.push_back(this);
  ActiveChanged();
}
