/*
 * Puts up the modal dialog that creates a first configuration file, and works out which port to
 * try first. OfferFirstStart runs the dialog to its end and reports nothing back, so a caller
 * learns the outcome by looking for the file. Inside, the accept override checks the typed folder,
 * writes the file and only then lets QDialog close; a refusal returns early and keeps what the
 * user entered. FirstStartPortToTry touches no window and can be called before one exists.
 */
#include "shell/first_start_window.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdlib>
#include <stdexcept>

#include "shell/first_start.h"

namespace larkspire::shell {

namespace {

class FirstStartWindow : public QDialog {
 public:
  FirstStartWindow(const std::string& user_file, const std::string& home, std::uint16_t port)
      : user_file_(user_file) {
    setWindowTitle(QGuiApplication::applicationDisplayName());
    auto* intro = new QLabel(
        QStringLiteral("larkspire has no configuration yet. It can create this file with one "
                       "profile that serves a folder of yours to this machine only:"),
        this);
    intro->setWordWrap(true);
    auto* file = new QLabel(QString::fromStdString(user_file), this);
    file->setTextInteractionFlags(Qt::TextSelectableByMouse);

    folder_ = new QLineEdit(QString::fromStdString(DefaultServedFolder(home)), this);
    folder_->setAccessibleName(QStringLiteral("Folder to serve"));
    folder_->setMinimumWidth(320);
    auto* choose = new QPushButton(QStringLiteral("C&hoose…"), this);
    // Buttons in a QDialog are auto-default, so this one would take over Enter while it has the
    // focus; switched off, Enter stays with "Create and serve".
    choose->setAutoDefault(false);
    connect(choose, &QPushButton::clicked, this, [this] { ChooseFolder(); });
    auto* folder_row = new QHBoxLayout;
    folder_row->addWidget(folder_);
    folder_row->addWidget(choose);

    port_ = new QSpinBox(this);
    // The range keeps the value within 16 bits, which the cast in accept() relies on, and leaves
    // out port 0.
    port_->setRange(1, 65535);
    port_->setValue(port);
    port_->setAccessibleName(QStringLiteral("Port"));
    address_ = new QLabel(this);
    // The value was set before the signal is connected, so the first text has to be put in by
    // hand.
    ShowAddress();
    connect(port_, &QSpinBox::valueChanged, this, [this] { ShowAddress(); });

    auto* folder_label = new QLabel(QStringLiteral("&Folder to serve:"), this);
    folder_label->setBuddy(folder_);
    auto* form = new QFormLayout;
    form->addRow(folder_label, folder_row);
    form->addRow(QStringLiteral("&Port:"), port_);
    form->addRow(QString(), address_);

    auto* buttons = new QDialogButtonBox(this);
    auto* create =
        buttons->addButton(QStringLiteral("&Create and serve"), QDialogButtonBox::AcceptRole);
    create->setDefault(true);
    buttons->addButton(QDialogButtonBox::Cancel);
    // The member is virtual, so this reaches the override below, which may decide to keep the
    // window open.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addWidget(file);
    layout->addLayout(form);
    layout->addWidget(buttons);
    folder_->setFocus();
  }

  // "Create and serve": the window closes once the file is there.
  void accept() override {
    // "~" and "~/…" are the home folder, as in a shell and in the file.
    QString typed = folder_->text().trimmed();
    // Only the first character is replaced: "~/www" becomes the home path followed by "/www".
    // "~name" is not expanded and is then refused as a relative path.
    if (typed == QStringLiteral("~") || typed.startsWith(QStringLiteral("~/"))) {
      typed.replace(0, 1, QDir::homePath());
    }
    const QFileInfo folder(QDir::cleanPath(typed));
    // A relative path is refused even if such a folder exists, as its meaning would depend on the
    // working directory.
    if (!folder.isAbsolute() || !folder.isDir()) {
      Refuse(QStringLiteral("%1 is no folder; choose the folder to serve.")
                 .arg(folder_->text().trimmed()));
      return;
    }
    try {
      // The text is built before WriteNewFile starts, so a folder that cannot be expressed in the
      // file throws with nothing written. FileExistsError must be caught ahead of std::exception,
      // its base, or an existing file would count as a failure and keep the window open.
      WriteNewFile(user_file_, FirstStartConfiguration(folder.absoluteFilePath().toStdString(),
                                                       static_cast<std::uint16_t>(port_->value())));
    } catch (const FileExistsError& exists) {
      // Made meanwhile (by hand, or by another copy): it is served as it is.
      QMessageBox::information(this, windowTitle(), QString::fromStdString(exists.what()));
    } catch (const std::exception& error) {
      Refuse(QString::fromStdString(error.what()));
      return;
    }
    // Reached after a successful write and also when the file already existed. The qualified call
    // is the one that closes the window; an unqualified one would call this override again.
    QDialog::accept();
  }

 private:
  void ChooseFolder() {
    const QString chosen = QFileDialog::getExistingDirectory(
        this, QStringLiteral("Folder to serve"), folder_->text(), QFileDialog::ShowDirsOnly);
    // A cancelled folder dialog returns an empty string, and the typed folder then stays.
    if (!chosen.isEmpty()) folder_->setText(QDir::toNativeSeparators(chosen));
  }

  void ShowAddress() {
    address_->setText(QStringLiteral("It then serves http://localhost:%1/").arg(port_->value()));
  }

  void Refuse(const QString& message) { QMessageBox::warning(this, windowTitle(), message); }

  std::string user_file_;
  // The widgets are children of the dialog, which deletes them.
  QLineEdit* folder_;
  QSpinBox* port_;
  QLabel* address_;
};

}  // namespace

void OfferFirstStart(const std::string& user_file, const std::string& home, std::uint16_t port) {
  FirstStartWindow window(user_file, home, port);
  // A notification area may hold the input; the window takes it once shown.
  QTimer::singleShot(0, &window, [&window] { window.activateWindow(); });
  // Runs its own event loop until the window closes, so the window can live on the stack. The
  // result is dropped: creating and cancelling look the same to the caller.
  window.exec();
}

std::uint16_t FirstStartPortToTry() {
  const char* value = std::getenv("LARKSPIRE_FIRST_START_PORT");
  if (value == nullptr || *value == '\0') return kFirstStartPort;
  char* end = nullptr;
  const long port = std::strtol(value, &end, 10);
  // Rejects trailing text ("8080x" stops at the x) and numbers out of range such as 0 or 70000. A
  // number too large for long comes back as the largest long and fails the same test.
  if (*end != '\0' || port < 1 || port > 65535) return kFirstStartPort;
  return static_cast<std::uint16_t>(port);
}

}  // namespace larkspire::shell
