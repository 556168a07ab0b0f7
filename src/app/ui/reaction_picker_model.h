// ReactionPickerModel: what the emoji picker shows: the catalogue entries that match the search
// text and the chosen category, in catalogue order, and the recent emoji (EmojiRecents).
//
//     ReactionPickerModel model;                 // the whole catalogue, no category
//     model.setSearchText("  Heart ");           // searched as "heart"
//     model.setCategory("符号");                  // "" for all; the query stays
//     // QML: GridView { model: picker.model }   roles emoji, nameZh, nameEn, name, label, picture
//     //      picker.model.showRecents, picker.model.recents, model.choose(emoji)
//
// An entry matches a query when its emoji, Chinese name, English name, category and keywords,
// joined by single spaces and lower-cased, contain the query (trimmed, lower-cased); an empty
// query matches every entry. The search texts are built once for the process; a change of the
// filter shows as rows removed, changed and inserted, never as a reset. `choose` remembers the
// emoji in the recents store without waiting. With its store the model starts the recents' load
// (once per store) and follows their changes; made in QML it takes the process-wide store unless
// one is set. What a cell shows beside its emoji (the name and the accessible label in the language
// set, the picture's file) are roles made here, so that a cell's bindings only copy them and a
// search makes no script work per cell. Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QAbstractListModel>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <vector>

#include "app/ui/emoji_recents.h"

namespace lumavine {

class ReactionPickerModel : public QAbstractListModel, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString query READ query NOTIFY filterChanged)
    // A catalogue category name, "" for all.
    Q_PROPERTY(QString category READ category WRITE setCategory NOTIFY filterChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY filterChanged)
    // The store of recent emoji (the process-wide one unless set).
    Q_PROPERTY(lumavine::EmojiRecents* recentsStore READ recentsStore WRITE setRecentsStore NOTIFY
                   recentsChanged)
    Q_PROPERTY(QStringList recents READ recents NOTIFY recentsChanged)
    // The recents row shows: no query, no category and some recent emoji.
    Q_PROPERTY(bool showRecents READ showRecents NOTIFY recentsChanged)
    // Maps of name (the catalogue's), zh and en (the labels), icon: "All" first, then the nine.
    Q_PROPERTY(QVariantList categories READ categories CONSTANT)
    // The language of the name and label roles, and the action the label names (insert or react).
    Q_PROPERTY(bool english READ english WRITE setEnglish NOTIFY englishChanged)
    Q_PROPERTY(bool insertMode READ insertMode WRITE setInsertMode NOTIFY insertModeChanged)
public:
    // NameRole: the entry's name in the language; LabelRole: cellLabel(); PictureRole: the file URL
    // of its picture (EmojiPictures::pictureUrl), empty for none.
    enum Role {
        EmojiRole = Qt::UserRole + 1,
        NameZhRole,
        NameEnRole,
        NameRole,
        LabelRole,
        PictureRole
    };

    explicit ReactionPickerModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString query() const { return query_; }
    QString category() const { return category_; }
    void setCategory(const QString& category);
    Q_INVOKABLE void setSearchText(const QString& text);
    EmojiRecents* recentsStore() const;
    void setRecentsStore(EmojiRecents* store);
    QStringList recents() const;
    bool showRecents() const;
    QVariantList categories() const;
    bool english() const { return english_; }
    void setEnglish(bool english);
    bool insertMode() const { return insertMode_; }
    void setInsertMode(bool insertMode);

    // The emoji of the filtered entries, in order (for tests and the accessible names).
    QStringList emojis() const;
    // The label of a catalogue category in the language, the name itself for any other.
    Q_INVOKABLE static QString categoryLabel(const QString& name, bool english);
    // The catalogue's Chinese or English name of an emoji; the emoji itself when it has none.
    static QString emojiName(const QString& emoji, bool english);
    // A cell's accessible label: the entry's name (the emoji itself when the catalogue has
    // none), then "，插入" / "，回应" or ", Insert" / ", React".
    Q_INVOKABLE static QString cellLabel(const QString& emoji, bool english, bool insert);
    // Made in QML without a store: the process-wide one.
    void classBegin() override {}
    void componentComplete() override;

    // Remembers the emoji as chosen (without waiting).
    Q_INVOKABLE void choose(const QString& emoji);

signals:
    void filterChanged();
    void recentsChanged();
    void englishChanged();
    void insertModeChanged();

private:
    // Filters again: from the rows shown when narrowing, else from the whole catalogue.
    void rebuild(bool narrowing);
    // Turns the rows into `next` (never a reset): the runs of rows that go are removed, so that
    // views keep the cells that stay (past a few hundred runs they change in place); when rows
    // come, the rows from the first one that differs change in place and the rest is inserted at
    // the end, so that views keep all their cells.
    void moveTo(const std::vector<int>& next);
    void follow(EmojiRecents* store);
    // Every row's `roles` changed.
    void changeAll(const QList<int>& roles);

    QString query_;
    QString category_;
    std::vector<int> rows_;  // indices into the catalogue
    QPointer<EmojiRecents> store_;
    bool storeSet_ = false;
    bool english_ = false;
    bool insertMode_ = false;
};

}  // namespace lumavine
