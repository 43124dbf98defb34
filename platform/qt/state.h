// Shared between the bridge's files: the GUI thread's own copy of what has been applied, and the
// event posting into the main loop. GUI thread only unless marked.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QString>

#include <cstdint>
#include <map>
#include <vector>

#include "platform/ui/ui.h"

namespace qtbridge {

// A report list as the views show it. Rows carry their ids and name their icon by image number.
class ListTableModel : public QAbstractTableModel {
 public:
  ListTableModel(int list, QObject* parent);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;

  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // An edit ends in an edit-end event; the cell's text changes only when the program writes it.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  void Apply(const ui::Change& c);
  int64_t RowData(int row) const;
  uint64_t RowId(int row) const;
  int RowOfId(uint64_t id) const;
  // The columns were defined again (ui::ListColumns).
  void ReloadColumns();
  // Images arrived: rows naming them repaint.
  void IconsChanged();
  void BeginEdit(int row, int column);
  // Cancelled by the user: reports it once.
  void CancelEdit();

 private:
  struct Row {
    std::vector<QString> cells;
    int image = -1;
    int64_t data = 0;
    uint64_t id = 0;
  };
  void RowChanged(int row);
  void EnsureColumns(int count);

  int list_;
  int columns_;
  bool fixedColumns_;
  std::vector<ui::Column> defs_;
  std::vector<Row> rows_;
  int editRow_ = -1, editColumn_ = -1;
};

// Any thread: hands an event to the main loop (dropped while no loop runs).
void Post(const ui::Event& e);
// The icon registered under an image number (null icon when none).
QIcon ImageIcon(int image);
// Windows built from forms and their trees (forms.cpp).
void ApplyForm(const ui::Change& c);
// Applies a batch of changes on the GUI thread.
void ApplyChanges(const std::vector<ui::Change>& changes);

}  // namespace qtbridge
