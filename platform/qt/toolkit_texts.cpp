// The toolkit's own words (edit menus, file requesters, standard buttons) in the program's
// language, so no English shows in a Russian window. Unknown texts stay as the toolkit has them.
#include <QApplication>
#include <QHash>
#include <QTranslator>

#include "platform/qt/state.h"

namespace qtbridge {
namespace {

struct Text {
  const char* context;
  const char* source;
  const char* russian;
};

constexpr Text kTexts[] = {
    {"QLineEdit", "&Undo", "&Отменить"},
    {"QLineEdit", "&Redo", "&Повторить"},
    {"QLineEdit", "Cu&t", "&Вырезать"},
    {"QLineEdit", "&Copy", "&Копировать"},
    {"QLineEdit", "&Paste", "Вст&авить"},
    {"QLineEdit", "Delete", "&Удалить"},
    {"QLineEdit", "Select All", "Выделить &всё"},
    {"QWidgetTextControl", "&Undo", "&Отменить"},
    {"QWidgetTextControl", "&Redo", "&Повторить"},
    {"QWidgetTextControl", "Cu&t", "&Вырезать"},
    {"QWidgetTextControl", "&Copy", "&Копировать"},
    {"QWidgetTextControl", "Copy &Link Location", "Копировать &адрес ссылки"},
    {"QWidgetTextControl", "&Paste", "Вст&авить"},
    {"QWidgetTextControl", "Delete", "&Удалить"},
    {"QWidgetTextControl", "Select All", "Выделить &всё"},
    {"QAbstractSpinBox", "&Select All", "Выделить &всё"},
    {"QAbstractSpinBox", "&Step up", "&Больше"},
    {"QAbstractSpinBox", "Step &down", "&Меньше"},
    {"QFileSystemModel", "Name", "Имя"},
    {"QFileSystemModel", "Size", "Размер"},
    {"QFileSystemModel", "Type", "Тип"},
    {"QFileSystemModel", "Date Modified", "Изменён"},
    {"QFileSystemModel", "Computer", "Компьютер"},
    {"QFileSystemModel", "My Computer", "Компьютер"},
    {"QFileDialog", "Back", "Назад"},
    {"QFileDialog", "Forward", "Вперёд"},
    {"QFileDialog", "Parent Directory", "Папка выше"},
    {"QFileDialog", "Create New Folder", "Создать папку"},
    {"QFileDialog", "List View", "Список"},
    {"QFileDialog", "Detail View", "Таблица"},
    {"QFileDialog", "Go back", "Назад"},
    {"QFileDialog", "Go forward", "Вперёд"},
    {"QFileDialog", "Go to the parent directory", "В папку выше"},
    {"QFileDialog", "Create a New Folder", "Создать папку"},
    {"QFileDialog", "Change to list view mode", "Показать списком"},
    {"QFileDialog", "Change to detail view mode", "Показать таблицей"},
    {"QFileDialog", "Recent Places", "Недавние папки"},
    {"QFileDialog", "&Rename", "&Переименовать"},
    {"QFileDialog", "&Delete", "&Удалить"},
    {"QFileDialog", "Show &hidden files", "Показать &скрытые файлы"},
    {"QFileDialog", "&New Folder", "&Новая папка"},
    {"QFileDialog", "New Folder", "Новая папка"},
    {"QFileDialog", "Delete", "Удаление"},
    {"QFileDialog", "Are you sure you want to delete '%1'?", "Удалить «%1»?"},
    {"QFileDialog", "%1\nFile not found.\nPlease verify the correct file name was given.",
     "%1\nФайл не найден.\nПроверьте имя файла."},
    {"QFileDialog", "%1\nDirectory not found.\nPlease verify the correct directory name was given.",
     "%1\nПапка не найдена.\nПроверьте имя папки."},
    {"QPlatformTheme", "OK", "OK"},
    {"QPlatformTheme", "Save", "Сохранить"},
    {"QPlatformTheme", "Save All", "Сохранить все"},
    {"QPlatformTheme", "Open", "Открыть"},
    {"QPlatformTheme", "&Yes", "&Да"},
    {"QPlatformTheme", "Yes to &All", "Да для &всех"},
    {"QPlatformTheme", "&No", "&Нет"},
    {"QPlatformTheme", "N&o to All", "Н&ет для всех"},
    {"QPlatformTheme", "Abort", "Прервать"},
    {"QPlatformTheme", "Retry", "Повторить"},
    {"QPlatformTheme", "Ignore", "Пропустить"},
    {"QPlatformTheme", "Close", "Закрыть"},
    {"QPlatformTheme", "Cancel", "Отмена"},
    {"QPlatformTheme", "Discard", "Не сохранять"},
    {"QPlatformTheme", "Help", "Справка"},
    {"QPlatformTheme", "Apply", "Применить"},
    {"QPlatformTheme", "Reset", "Сбросить"},
    {"QPlatformTheme", "Restore Defaults", "По умолчанию"},
};

class ToolkitTexts : public QTranslator {
 public:
  explicit ToolkitTexts(QObject* parent) : QTranslator(parent) {
    for (const Text& t : kTexts) texts_.insert(Key(t.context, t.source), QString::fromUtf8(t.russian));
  }
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (!context || !source) return QString();
    return texts_.value(Key(context, source));
  }
  bool isEmpty() const override { return false; }

 private:
  static QByteArray Key(const char* context, const char* source) {
    return QByteArray(context) + '\x1f' + QByteArray(source);
  }
  QHash<QByteArray, QString> texts_;
};

}  // namespace

void InstallToolkitTexts(QApplication* app) { app->installTranslator(new ToolkitTexts(app)); }

}  // namespace qtbridge
