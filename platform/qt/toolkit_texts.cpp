// The toolkit's own words (edit menus, file requesters, standard buttons) in the program's
// language, so no English shows in a Russian window: the toolkit's Russian translation, built
// into the program, and over it a few words of our own, where that translation has none or
// words other than the program's. Unknown texts stay as the toolkit has them.
#include <QApplication>
#include <QHash>
#include <QLocale>
#include <QTranslator>

#include "platform/qt/state.h"

namespace qtbridge {
namespace {

// Answers Qt's translation lookups from a fixed table, so that built-in menus, file dialogs and
// standard buttons appear in Russian. InstallToolkitTexts creates one translator for the
// application; its constructor loads the table into a hash, and translate looks up each request by
// context and source text. The hash is filled once and only read afterwards. A lookup without an
// entry returns a null string, which makes Qt go on to other translators and finally to its own
// source text.
struct Text {
  const char* context;
  const char* source;
  const char* russian;
};

constexpr Text kTexts[] = {
    // Kinds of entries in a requester's type column (the translation has them under an older name).
    {"QAbstractFileIconProvider", "Folder", "Папка"},
    {"QAbstractFileIconProvider", "Drive", "Диск"},
    {"QAbstractFileIconProvider", "Unknown", "Неизвестный"},
    {"QLineEdit", "&Undo", "&Отменить"},
    {"QLineEdit", "&Redo", "&Повторить"},
    {"QLineEdit", "&Paste", "Вст&авить"},
    {"QLineEdit", "Delete", "&Удалить"},
    {"QLineEdit", "Select All", "Выделить &всё"},
    {"QWidgetTextControl", "&Undo", "&Отменить"},
    {"QWidgetTextControl", "&Redo", "&Повторить"},
    {"QWidgetTextControl", "Copy &Link Location", "Копировать &адрес ссылки"},
    {"QWidgetTextControl", "&Paste", "Вст&авить"},
    {"QWidgetTextControl", "Delete", "&Удалить"},
    {"QWidgetTextControl", "Select All", "Выделить &всё"},
    {"QAbstractSpinBox", "&Select All", "Выделить &всё"},
    {"QAbstractSpinBox", "&Step up", "&Больше"},
    {"QAbstractSpinBox", "Step &down", "&Меньше"},
    {"QFileSystemModel", "Date Modified", "Изменён"},
    {"QFileSystemModel", "My Computer", "Компьютер"},
    {"QFileDialog", "Parent Directory", "Папка выше"},
    {"QFileDialog", "Detail View", "Таблица"},
    {"QFileDialog", "Go to the parent directory", "В папку выше"},
    {"QFileDialog", "Create a New Folder", "Создать папку"},
    {"QFileDialog", "Change to list view mode", "Показать списком"},
    {"QFileDialog", "Change to detail view mode", "Показать таблицей"},
    {"QFileDialog", "Recent Places", "Недавние папки"},
    {"QFileDialog", "Show &hidden files", "Показать &скрытые файлы"},
    {"QFileDialog", "Delete", "Удаление"},
    {"QFileDialog", "Are you sure you want to delete '%1'?", "Удалить «%1»?"},
    {"QFileDialog", "%1\nFile not found.\nPlease verify the correct file name was given.",
     "%1\nФайл не найден.\nПроверьте имя файла."},
    {"QFileDialog", "%1\nDirectory not found.\nPlease verify the correct directory name was given.",
     "%1\nПапка не найдена.\nПроверьте имя папки."},
    {"QPlatformTheme", "Discard", "Не сохранять"},
};

class ToolkitTexts : public QTranslator {
 public:
  explicit ToolkitTexts(QObject* parent) : QTranslator(parent) {
    // The Russian column is read as UTF-8, so the literals must be compiled as UTF-8. Should two
    // rows share context and source, the later one replaces the earlier.
    for (const Text& t : kTexts) texts_.insert(Key(t.context, t.source), QString::fromUtf8(t.russian));
  }
  // The disambiguation text and the plural count are ignored, so a source text has one translation
  // per context.
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (!context || !source) return QString();
    return texts_.value(Key(context, source));
  }
  // No translation file is loaded, so the base class would report empty, and installTranslator
  // would then return false without announcing a language change.
  bool isEmpty() const override { return false; }

 private:
  // The separator byte keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would
  // form the same key.
  static QByteArray Key(const char* context, const char* source) {
    return QByteArray(context) + '\x1f' + QByteArray(source);
  }
  QHash<QByteArray, QString> texts_;
};

}  // namespace

void InstallToolkitTexts(QApplication* app) {
  // Read from the program itself, never from the machine's folders.
  auto* toolkit = new QTranslator(app);
  if (toolkit->load(QStringLiteral(":/kestavine/qtbase_ru.qm"))) app->installTranslator(toolkit);
  // Installed last, so asked first: our words win where both have one.
  app->installTranslator(new ToolkitTexts(app));
  // Texts the toolkit takes from the locale rather than from a translation (the requesters' type
  // names) follow the program's language too; the program formats its own numbers itself.
  QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
}

}  // namespace qtbridge
