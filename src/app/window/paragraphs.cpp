/*
 * Rejoins hand-wrapped message text into paragraphs. Each line is trimmed, a blank line closes the
 * current paragraph, a "- " line keeps its own line, and other lines are joined with a blank.
 */
#include "app/window/paragraphs.h"

#include <QStringList>

namespace quarwin {

QString Paragraphs(const QString& text) {
    QStringList paragraphs;
    QString current;
    const auto close = [&] {
        // Runs of blank lines never produce an empty paragraph.
        if (!current.isEmpty()) paragraphs << current;
        current.clear();
    };
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) {
            close();
        } else if (current.isEmpty()) {
            current = line;
        } else if (line.startsWith(QStringLiteral("- "))) {
            current += QLatin1Char('\n') + line;
        } else {
            current += QLatin1Char(' ') + line;
        }
    }
    close();
    return paragraphs.join(QStringLiteral("\n\n"));
}

}  // namespace quarwin
