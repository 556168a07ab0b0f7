#include "app/ui/reaction_picker_model.h"

#include <QVariantMap>
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "app/core/emoji_catalog.h"
#include "app/ui/emoji_pictures.h"
#include "app/ui/system_text.h"

namespace lumavine {
namespace {

QString text(std::string_view view) {
    return QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size()));
}

struct CategoryLabel {
    std::string_view name;  // "" for all
    TextPair label;
    const char* icon;
};

constexpr std::array<CategoryLabel, 10> kCategories{{
    {"", {"全部", "All"}, "grid"},
    {"表情与情感", {"表情与情感", "Smileys & emotion"}, "smile"},
    {"人物与手势", {"人物与手势", "People & gestures"}, "hand"},
    {"动物与自然", {"动物与自然", "Animals & nature"}, "paw"},
    {"食物与饮品", {"食物与饮品", "Food & drink"}, "food"},
    {"旅行与地点", {"旅行与地点", "Travel & places"}, "plane"},
    {"活动与运动", {"活动与运动", "Activities & sports"}, "ball"},
    {"物品", {"物品", "Objects"}, "bulb"},
    {"符号", {"符号", "Symbols"}, "hash"},
    {"旗帜", {"旗帜", "Flags"}, "flag"},
}};

// Past this many runs of rows to remove, the rows change in place.
constexpr int kMaxRemoveRuns = 256;

constexpr TextPair kInsert{"，插入", ", Insert"};
constexpr TextPair kReact{"，回应", ", React"};

// Every entry's search text, lower-cased once for the process, in UTF-8: a byte search finds the
// same entries as a search of the characters (a character's bytes never start inside another's)
// and is an order of magnitude faster than one over UTF-16.
const std::vector<std::string>& haystacks() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        out.reserve(EmojiCatalog::entries().size());
        for (const EmojiEntry& e : EmojiCatalog::entries()) {
            out.push_back(QStringList{text(e.emoji), text(e.nameZh), text(e.nameEn),
                                      text(e.category), text(e.keywords)}
                              .join(QLatin1Char(' '))
                              .toLower()
                              .toStdString());
        }
        return out;
    }();
    return all;
}

// A cell's label: the name, then the action.
QString cellText(const QString& name, bool english, bool insert) {
    const TextPair& action = insert ? kInsert : kReact;
    return name + text(english ? action.english : action.chinese);
}

// The file URL of an entry's picture, made once per entry for the process (a URL is parsed when it
// is made, and a cell takes a new one with every search).
const QUrl& pictureUrl(std::size_t entry) {
    static std::vector<QUrl> urls(EmojiCatalog::entries().size());
    static std::vector<bool> made(EmojiCatalog::entries().size());
    if (!made[entry]) {
        urls[entry] = EmojiPictures::pictureUrl(text(EmojiCatalog::entries()[entry].emoji));
        made[entry] = true;
    }
    return urls[entry];
}

}  // namespace

ReactionPickerModel::ReactionPickerModel(QObject* parent) : QAbstractListModel(parent) {
    rebuild(false);
}

int ReactionPickerModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ReactionPickerModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const auto entry = static_cast<std::size_t>(rows_[static_cast<std::size_t>(index.row())]);
    const EmojiEntry& e = EmojiCatalog::entries()[entry];
    switch (role) {
        case EmojiRole:
            return text(e.emoji);
        case NameZhRole:
            return text(e.nameZh);
        case NameEnRole:
            return text(e.nameEn);
        case NameRole:
            return text(english_ ? e.nameEn : e.nameZh);
        case LabelRole:
            return cellText(text(english_ ? e.nameEn : e.nameZh), english_, insertMode_);
        case PictureRole:
            return pictureUrl(entry);
        default:
            return {};
    }
}

QHash<int, QByteArray> ReactionPickerModel::roleNames() const {
    return {{EmojiRole, "emoji"}, {NameZhRole, "nameZh"}, {NameEnRole, "nameEn"},
            {NameRole, "name"},   {LabelRole, "label"},   {PictureRole, "picture"}};
}

void ReactionPickerModel::setEnglish(bool english) {
    if (english == english_) return;
    english_ = english;
    changeAll({NameRole, LabelRole});
    emit englishChanged();
}

void ReactionPickerModel::setInsertMode(bool insertMode) {
    if (insertMode == insertMode_) return;
    insertMode_ = insertMode;
    changeAll({LabelRole});
    emit insertModeChanged();
}

void ReactionPickerModel::changeAll(const QList<int>& roles) {
    if (!rows_.empty()) emit dataChanged(index(0), index(rowCount() - 1), roles);
}

void ReactionPickerModel::setSearchText(const QString& searchText) {
    const QString query = searchText.trimmed().toLower();
    if (query == query_) return;
    // Every entry that contains the longer query contains the shorter one as well: typing on
    // only needs to look through what is shown already.
    const bool narrowing = query.contains(query_);
    query_ = query;
    rebuild(narrowing);
}

void ReactionPickerModel::setCategory(const QString& category) {
    if (category == category_) return;
    category_ = category;
    rebuild(false);
}

void ReactionPickerModel::rebuild(bool narrowing) {
    const auto entries = EmojiCatalog::entries();
    const auto& texts = haystacks();
    const QByteArray category = category_.toUtf8();
    const std::string_view wanted(category.constData(), static_cast<std::size_t>(category.size()));
    const QByteArray query = query_.toUtf8();
    const std::string_view needle(query.constData(), static_cast<std::size_t>(query.size()));
    const auto matches = [&](std::size_t i) {
        if (!category_.isEmpty() && entries[i].category != wanted) return false;
        return needle.empty() || texts[i].find(needle) != std::string::npos;
    };
    std::vector<int> next;
    if (narrowing) {
        for (const int row : rows_) {
            if (matches(static_cast<std::size_t>(row))) next.push_back(row);
        }
    } else {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (matches(i)) next.push_back(static_cast<int>(i));
        }
    }
    moveTo(next);
    emit filterChanged();
    emit recentsChanged();  // the recents row shows only without a query or category
}

void ReactionPickerModel::moveTo(const std::vector<int>& next) {
    // Both lists are in catalogue order. The runs of rows that go are removed, from the end so that
    // earlier row numbers stay valid: a view moves the cells that stay and drops the others. A
    // view's bookkeeping of a change grows with the square of its runs, so past a few hundred
    // (the first letter typed) the rows change in place instead.
    const auto kept = [&next](int entry) {
        return std::binary_search(next.begin(), next.end(), entry);
    };
    int runs = 0;
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        if (!kept(rows_[row]) && (row == 0 || kept(rows_[row - 1]))) ++runs;
    }
    for (auto last = static_cast<int>(rows_.size()) - 1; runs <= kMaxRemoveRuns && last >= 0;) {
        if (kept(rows_[static_cast<std::size_t>(last)])) {
            --last;
            continue;
        }
        int first = last;
        while (first > 0 && !kept(rows_[static_cast<std::size_t>(first - 1)])) --first;
        beginRemoveRows(QModelIndex(), first, last);
        rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
        endRemoveRows();
        last = first - 1;
    }
    // A view makes a new cell for every row inserted where it shows rows (it keeps no spare cells
    // for long), and a deleted letter brings back rows all over the catalogue. So the rows from
    // the first one that differs take their new entries in place, which the view's cells show as
    // they are, and only the rows past the old end are inserted (or removed).
    if (rows_ == next) return;
    std::size_t same = 0;
    while (same < rows_.size() && same < next.size() && rows_[same] == next[same]) ++same;
    const std::size_t shown = rows_.size();
    const std::size_t common = std::min(shown, next.size());
    const auto at = [&next](std::size_t row) {
        return next.begin() + static_cast<std::ptrdiff_t>(row);
    };
    std::copy(at(same), at(common), rows_.begin() + static_cast<std::ptrdiff_t>(same));
    if (same < common) {
        // Every role: each is the new entry's.
        emit dataChanged(index(static_cast<int>(same)), index(static_cast<int>(common) - 1));
    }
    if (next.size() > shown) {
        beginInsertRows(QModelIndex(), static_cast<int>(shown), static_cast<int>(next.size()) - 1);
        rows_.insert(rows_.end(), at(shown), next.end());
        endInsertRows();
    } else if (next.size() < shown) {
        beginRemoveRows(QModelIndex(), static_cast<int>(next.size()), static_cast<int>(shown) - 1);
        rows_.resize(next.size());
        endRemoveRows();
    }
}

EmojiRecents* ReactionPickerModel::recentsStore() const {
    return store_;
}

void ReactionPickerModel::setRecentsStore(EmojiRecents* store) {
    storeSet_ = true;
    follow(store);
}

void ReactionPickerModel::follow(EmojiRecents* store) {
    if (store_ == store) return;
    if (store_) disconnect(store_, nullptr, this, nullptr);
    store_ = store;
    if (store_) {
        connect(store_, &EmojiRecents::changed, this, &ReactionPickerModel::recentsChanged);
        // The load runs once per store; its end shows as `changed`.
        SharedTask<void> loading = store_->load();
        (void)loading;
    }
    emit recentsChanged();
}

void ReactionPickerModel::componentComplete() {
    if (!storeSet_) follow(&EmojiRecents::instance());
}

QStringList ReactionPickerModel::recents() const {
    QStringList list;
    if (!store_) return list;
    for (const std::string& emoji : store_->values()) list.append(QString::fromStdString(emoji));
    return list;
}

bool ReactionPickerModel::showRecents() const {
    return query_.isEmpty() && category_.isEmpty() && !recents().isEmpty();
}

QVariantList ReactionPickerModel::categories() const {
    QVariantList list;
    for (const CategoryLabel& c : kCategories) {
        list.append(QVariantMap{{QStringLiteral("name"), text(c.name)},
                                {QStringLiteral("zh"), text(c.label.chinese)},
                                {QStringLiteral("en"), text(c.label.english)},
                                {QStringLiteral("icon"), QString::fromLatin1(c.icon)}});
    }
    return list;
}

QStringList ReactionPickerModel::emojis() const {
    QStringList list;
    for (int row = 0; row < rowCount(); ++row) list.append(data(index(row), EmojiRole).toString());
    return list;
}

QString ReactionPickerModel::categoryLabel(const QString& name, bool english) {
    for (const CategoryLabel& c : kCategories) {
        if (name == text(c.name)) return text(english ? c.label.english : c.label.chinese);
    }
    return name;
}

QString ReactionPickerModel::cellLabel(const QString& emoji, bool english, bool insert) {
    return cellText(emojiName(emoji, english), english, insert);
}

QString ReactionPickerModel::emojiName(const QString& emoji, bool english) {
    const QByteArray bytes = emoji.toUtf8();
    const EmojiEntry* entry = EmojiCatalog::find(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (!entry) return emoji;
    return text(english ? entry->nameEn : entry->nameZh);
}

void ReactionPickerModel::choose(const QString& emoji) {
    if (store_) store_->rememberLater(emoji);
}

}  // namespace lumavine
